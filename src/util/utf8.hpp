// UTF-8 validation and lossy decoding shared by every place where outside bytes become text.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence).
bool is_valid_utf8(std::string_view bytes);

// Copies `bytes`, replacing each maximal ill-formed subpart with one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace zv
