// Random version-4 UUIDs in lower-case hyphenated text (36 characters).
#pragma once

#include <string>

namespace zv {

std::string new_uuid_v4();

}  // namespace zv
