// Word-at-a-time scanning of JSON string bytes: eight bytes are loaded at once, and a word of
// plain ASCII that needs no escape is passed whole. Shared by the writer and the check of
// written texts, which must agree on which bytes stand as they are.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace zv::json_scan {

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Nonzero when one of the eight bytes is zero.
constexpr std::uint64_t any_zero_byte(std::uint64_t word) {
  return (word - kEveryByte) & ~word & kHighBits;
}

// True when each of the eight bytes is ASCII at or above 0x20 and none is a quote or a
// backslash: such bytes stand in a JSON string as they are.
constexpr bool plain_word(std::uint64_t word) {
  const std::uint64_t below_space = (word - kEveryByte * 0x20) & ~word & kHighBits;
  return (below_space | any_zero_byte(word ^ (kEveryByte * '"')) |
          any_zero_byte(word ^ (kEveryByte * '\\')) | (word & kHighBits)) == 0;
}

// Advances `i` past whole plain words of `text` (at most to the last full word).
inline void skip_plain_words(std::string_view text, std::size_t& i) {
  std::uint64_t word;
  while (i + sizeof word <= text.size()) {
    std::memcpy(&word, text.data() + i, sizeof word);
    if (!plain_word(word)) return;
    i += sizeof word;
  }
}

}  // namespace zv::json_scan
