#include "json/written_form.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "json/string_scan.hpp"
#include "json/text_cursor.hpp"
#include "json/writer.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool WrittenTextCursor::literal(std::string_view word) {
  if (text_.substr(i_, word.size()) != word) return false;
  i_ += word.size();
  return true;
}

// Plain bytes stand in a string as they are; a string with an escape is in written form when
// reading it and writing it again gives it back, so the writer's own escapes are the rule.
bool WrittenTextCursor::string(std::optional<std::string_view>* escape_free) {
  const std::size_t open = i_;
  if (!literal("\"")) return false;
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
    } else if (c == '\\') {
      escaped = true;
      i_ += 2;  // the escaped byte cannot end the string
      if (i_ > text_.size()) return false;
    } else if (c >= 0x20) {
      ++i_;
    } else {
      return false;  // a raw control byte
    }
  }
  ++i_;
  const std::string_view whole = text_.substr(open, i_ - open);
  if (escaped) {
    json_text::Cursor reader(whole);
    reader.eat();
    const auto decoded = reader.parse_string_body();
    if (!decoded) return false;
    std::string written;
    append_json_string(written, *decoded);
    if (written != whole) return false;
  }
  if (escape_free != nullptr) {
    *escape_free =
        escaped ? std::nullopt : std::optional<std::string_view>(whole.substr(1, whole.size() - 2));
  }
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
