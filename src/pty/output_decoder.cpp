#include "pty/output_decoder.hpp"

#include "util/utf8.hpp"

namespace zv {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The full length of the character a lead byte starts, or 0 when it starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `second` may follow `lead` (excludes overlong forms, surrogates, > U+10FFFF).
bool second_byte_allowed(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return is_continuation(second);
  }
}

}  // namespace

std::size_t incomplete_utf8_suffix(std::string_view bytes) {
  std::size_t len = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= len; ++back) {
    auto lead = static_cast<unsigned char>(bytes[len - back]);
    if (is_continuation(lead)) continue;
    std::size_t need = sequence_length(lead);
    if (need <= back) return 0;  // complete, or not a lead byte at all
    if (back >= 2 &&
        !second_byte_allowed(lead, static_cast<unsigned char>(bytes[len - back + 1]))) {
      return 0;
    }
    return back;
  }
  return 0;
}

std::string OutputDecoder::decode(std::string_view chunk) {
  carry_.append(chunk);
  std::size_t keep = incomplete_utf8_suffix(carry_);
  std::string text = lossy_utf8(std::string_view(carry_).substr(0, carry_.size() - keep));
  carry_.erase(0, carry_.size() - keep);
  return text;
}

std::string OutputDecoder::finish() {
  std::string text = lossy_utf8(carry_);
  carry_.clear();
  return text;
}

}  // namespace zv
