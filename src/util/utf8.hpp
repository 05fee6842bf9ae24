// UTF-8 validation and lossy decoding shared by every place where outside bytes become text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence).
bool is_valid_utf8(std::string_view bytes);

// How many leading bytes of `bytes` are well-formed UTF-8: the offset of the first ill-formed
// byte, or the size when there is none.
std::size_t valid_utf8_prefix(std::string_view bytes);

// The length of the well-formed sequence that starts at `bytes[i]`, or, when none does, the
// length of its maximal ill-formed subpart as a negative number (at least -1).
int utf8_sequence_length(std::string_view bytes, std::size_t i);

// Copies `bytes`, replacing each maximal ill-formed subpart with one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The size of lossy_utf8(bytes), without making it.
std::size_t lossy_utf8_size(std::string_view bytes);

}  // namespace zv
