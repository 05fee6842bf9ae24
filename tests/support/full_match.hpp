// Whether a whole text matches a regular expression, as std::regex_match with the default
// (ECMAScript) grammar does. Defined in full_match.cpp, so the regex templates are compiled once
// for every test binary instead of in each unit that checks the shape of an id or a time.
#pragma once

#include <string_view>

namespace zv::testing_support {

bool full_match(std::string_view text, std::string_view pattern);

}  // namespace zv::testing_support
