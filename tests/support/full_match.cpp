/*
 * Builds the regex anew on each call and matches it against the whole text.
 */
#include "support/full_match.hpp"

#include <regex>

namespace zv::testing_support {

bool full_match(std::string_view text, std::string_view pattern) {
  const std::regex expression(pattern.begin(), pattern.end());
  return std::regex_match(text.begin(), text.end(), expression);
}

}  // namespace zv::testing_support
