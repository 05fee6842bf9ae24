#include "json/written_form.hpp"

#include <charconv>
#include <cstdint>

#include "json/string_scan.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The control bytes the writer escapes with a letter; every other one as \u00XX.
bool has_letter_escape(unsigned value) {
  return value == '\b' || value == '\f' || value == '\n' || value == '\r' || value == '\t';
}

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool WrittenTextCursor::literal(std::string_view word) {
  if (text_.substr(i_, word.size()) != word) return false;
  i_ += word.size();
  return true;
}

bool WrittenTextCursor::string(std::optional<std::string_view>* escape_free) {
  if (!literal("\"")) return false;
  const std::size_t start = i_;
  bool escaped = false;
  while (true) {
    json_scan::skip_plain_words(text_, i_);
    if (i_ == text_.size()) return false;
    const auto c = static_cast<unsigned char>(text_[i_]);
    if (c == '"') break;
    if (c >= 0x80) {
      const int length = utf8_sequence_length(text_, i_);
      if (length < 0) return false;
      i_ += static_cast<std::size_t>(length);
    } else if (c >= 0x20 && c != '\\') {
      ++i_;
    } else if (c != '\\' || i_ + 1 == text_.size()) {
      return false;  // a raw control byte, or a text that ends inside an escape
    } else {
      escaped = true;
      const char kind = text_[i_ + 1];
      if (kind == '"' || kind == '\\' || kind == 'b' || kind == 'f' || kind == 'n' || kind == 'r' ||
          kind == 't') {
        i_ += 2;
        continue;
      }
      // Only a control byte without a letter escape is written as \u00XX, in lower-case hex.
      if (kind != 'u' || text_.substr(i_ + 2, 2) != "00" || i_ + 6 > text_.size()) return false;
      const int high = lower_hex_value(text_[i_ + 4]);
      const int low = lower_hex_value(text_[i_ + 5]);
      if (high < 0 || low < 0) return false;
      const auto value = static_cast<unsigned>(high * 16 + low);
      if (value >= 0x20 || has_letter_escape(value)) return false;
      i_ += 6;
    }
  }
  if (escape_free != nullptr) {
    *escape_free =
        escaped ? std::nullopt : std::optional<std::string_view>(text_.substr(start, i_ - start));
  }
  ++i_;
  return true;
}

// Whole numbers only, as the reader keeps them (unsigned, or signed when negative) and the writer
// prints them back; "-0" reads as a float and is refused with every fraction and exponent.
bool WrittenTextCursor::integer() {
  const std::size_t start = i_;
  const bool negative = literal("-");
  const std::size_t digits = i_;
  while (i_ < text_.size() && is_digit(text_[i_])) ++i_;
  if (i_ == digits) return false;
  if (text_[digits] == '0' && (negative || i_ - digits > 1)) return false;
  if (i_ < text_.size() && (text_[i_] == '.' || text_[i_] == 'e' || text_[i_] == 'E')) {
    return false;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + i_;
  if (negative) {
    std::int64_t value = 0;
    const auto r = std::from_chars(first, last, value);
    return r.ec == std::errc{} && r.ptr == last;
  }
  std::uint64_t value = 0;
  const auto r = std::from_chars(first, last, value);
  return r.ec == std::errc{} && r.ptr == last;
}

bool WrittenTextCursor::array(int depth_left) {
  if (!literal("[")) return false;
  if (literal("]")) return true;
  do {
    if (!value(depth_left - 1)) return false;
  } while (literal(","));
  return literal("]");
}

// Keys in strictly ascending byte order, as the value's sorted map writes them; a key with an
// escape is refused rather than decoded for the comparison.
bool WrittenTextCursor::object(int depth_left) {
  if (!literal("{")) return false;
  if (literal("}")) return true;
  std::optional<std::string_view> previous;
  do {
    std::optional<std::string_view> key;
    if (!string(&key) || !key || (previous && !(*previous < *key))) return false;
    previous = key;
    if (!literal(":") || !value(depth_left - 1)) return false;
  } while (literal(","));
  return literal("}");
}

bool WrittenTextCursor::value(int depth_left) {
  if (depth_left == 0 || at_end()) return false;
  switch (text_[i_]) {
    case 'n':
      return literal("null");
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case '"':
      return string();
    case '[':
      return array(depth_left);
    case '{':
      return object(depth_left);
    default:
      return integer();
  }
}

}  // namespace zv
