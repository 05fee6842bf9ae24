/*
 * Converts bytes to padded base64 text and back, both directions sharing one alphabet string. The
 * reverse table is built from that string at compile time, so the two cannot drift apart. Decoding
 * runs in two stages: full groups of four that must hold symbols only, then a final group where
 * padding is allowed and checked. Faults come back as text in the unexpected value, and no partial
 * output is returned with them.
 */
#include "util/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace zv::base64 {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Cannot clash with a real symbol, whose value is 0 to 63.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto kTable = make_table();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
std::uint8_t value_of(char c) { return kTable[static_cast<unsigned char>(c)]; }

std::string invalid_symbol(char c, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(c), offset);
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: a lone 'A' (65) gives 16 and 16, so "QQ==".
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<std::string, std::string> decode(std::string_view s) {
  const std::size_t n = s.size();
  // A lone trailing byte that cannot belong to any group is reported before anything left of it.
  if (n % 4 == 1 && s.back() != '=' && value_of(s.back()) == kInvalid) {
    return std::unexpected(invalid_symbol(s.back(), n - 1));
  }
  std::size_t q = n - n % 4;
  // A length divisible by four holds back its last group, which may carry padding: n = 8 gives q =
  // 4, and empty input stays at 0.
  if (n % 4 == 0) q = q >= 4 ? q - 4 : 0;

  std::string out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < q; i += 4) {
    std::uint32_t acc = 0;
    for (std::size_t j = i; j < i + 4; ++j) {
      const auto v = value_of(s[j]);
      if (v == kInvalid) return std::unexpected(invalid_symbol(s[j], j));
      acc = (acc << 6) | v;
    }
    out.push_back(static_cast<char>((acc >> 16) & 0xFF));
    out.push_back(static_cast<char>((acc >> 8) & 0xFF));
    out.push_back(static_cast<char>(acc & 0xFF));
  }

  // The final group: up to four symbols, then padding.
  std::size_t symbols = 0, pads = 0, first_pad = 0;
  std::uint32_t acc = 0;
  std::size_t last_symbol_at = 0;
  for (std::size_t pos = 0; q + pos < n; ++pos) {
    const char c = s[q + pos];
    if (c == '=') {
      // One symbol carries 6 bits, less than a byte, so padding cannot start before the third
      // place.
      if (pos < 2) return std::unexpected(invalid_symbol('=', q + pos));
      if (pads == 0) first_pad = q + pos;
      ++pads;
      continue;
    }
    // A symbol after padding blames the first '=': "QQ=A" reports offset 2.
    if (pads > 0) return std::unexpected(invalid_symbol('=', first_pad));
    const auto v = value_of(c);
    if (v == kInvalid) return std::unexpected(invalid_symbol(c, q + pos));
    acc = (acc << 6) | v;
    last_symbol_at = q + pos;
    ++symbols;
  }
  if (n > 0 && symbols < 2)
    return std::unexpected(fmt::format("Invalid input length: {}", q + symbols));
  if ((symbols + pads) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  // Two symbols leave 4 spare bits, three leave 2. They must be zero so that each byte string has
  // one encoding: "QQ==" decodes to 'A', "QR==" is refused at offset 1.
  const std::size_t unused_bits = (symbols * 6) % 8;
  if (unused_bits != 0 && (acc & ((1u << unused_bits) - 1)) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned char>(s[last_symbol_at]),
                                       last_symbol_at));
  }
  acc >>= unused_bits;
  const std::size_t bytes = symbols * 6 / 8;
  for (std::size_t k = bytes; k > 0; --k) {
    out.push_back(static_cast<char>((acc >> (8 * (k - 1))) & 0xFF));
  }
  return out;
}

}  // namespace zv::base64
