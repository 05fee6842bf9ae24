#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zv {
namespace {

// True when one of the eight bytes of `word` (loaded from memory in any byte order) is not ASCII.
constexpr bool has_non_ascii_byte(std::uint64_t word) {
  return (word & 0x8080808080808080ULL) != 0;
}

}  // namespace

int utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  int taken = 1;
  for (int k = 0; k < need; ++k) {
    const std::size_t at = i + 1 + k;
    if (at >= s.size()) return -taken;
    const unsigned char b = byte(at);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) return -taken;
    ++taken;
  }
  return taken;
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Stored and exchanged texts are mostly ASCII: eight such bytes are passed at once.
    if (std::uint64_t word; i + 8 <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (!has_non_ascii_byte(word)) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const int n = utf8_sequence_length(bytes, i);
    if (n < 0) return i;
    i += static_cast<std::size_t>(n);
  }
  return i;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

namespace {

// Walks `bytes` as the lossy decoder reads them: each well-formed sequence goes to `keep`, each
// maximal ill-formed subpart to `replace`.
template <class Keep, class Replace>
void walk_lossy(std::string_view bytes, Keep keep, Replace replace) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = utf8_sequence_length(bytes, i);
    if (n > 0) {
      keep(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      replace();
      i += static_cast<std::size_t>(-n);
    }
  }
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  walk_lossy(
      bytes, [&](std::string_view run) { out.append(run); },
      [&] { out.append(kReplacementCharacter); });
  return out;
}

std::size_t lossy_utf8_size(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return bytes.size();
  std::size_t size = 0;
  walk_lossy(
      bytes, [&](std::string_view run) { size += run.size(); },
      [&] { size += kReplacementCharacter.size(); });
  return size;
}

}  // namespace zv
