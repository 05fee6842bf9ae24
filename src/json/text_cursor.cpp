/*
 * Walks JSON text once from left to right, building values or just checking syntax, and reports a
 * failure as a fault with a byte offset. The building side recurses through parse_value,
 * parse_array and parse_object and spends one unit of the shared depth budget per open bracket;
 * skip_value keeps a stack of brackets of its own instead. Both advance the same index i_, so a
 * helper relies on its caller having consumed exactly the opening quote, minus sign or bracket it
 * expects. Offsets are taken from i_, so the order of consuming and reporting decides the position
 * a caller sees.
 */
#include "json/text_cursor.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "json/messages.hpp"
#include "util/utf8.hpp"

namespace zv::json_text {
namespace {

constexpr const char* kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";

// Takes an int so that the result of peek() can be passed directly: -1 at the end of the text
// counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit; hex_escape tests the sign to reject the escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes from 0x80 up do not end a run, so multi-byte sequences are copied raw and
// parse_string_body checks them once the string is complete.
bool ends_string_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Encodes one code point in one to four bytes; parse_escape passes no surrogates and nothing above
// 0x10FFFF. For 0xE9 the two-byte branch writes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a number token that does not fit a double is too large (rather than too small): the
// position of its first significant digit relative to the decimal point, plus its exponent.
bool number_overflows(std::string_view token) {
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  const auto e_pos = token.find_first_of("eE");
  const std::string_view mantissa = token.substr(0, e_pos);
  std::int64_t exponent = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view exp_text = token.substr(e_pos + 1);
    bool negative = false;
    if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
      negative = exp_text.front() == '-';
      exp_text.remove_prefix(1);
    }
    // The cap keeps a very long exponent from overflowing the 64-bit integer; at that size the
    // sign of the final sum is already settled for any token of ordinary length.
    for (char c : exp_text) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1 << 30);
    if (negative) exponent = -exponent;
  }
  const auto point = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, point);
  const auto first_int = int_part.find_first_not_of('0');
  // Counts the integer digits from the first nonzero one, or, when there are none, the zeros after
  // the point as a negative number: "120" gives 3, "0.001" gives -2.
  std::int64_t magnitude = 0;
  if (first_int != std::string_view::npos) {
    magnitude = static_cast<std::int64_t>(int_part.size() - first_int);
  } else if (point != std::string_view::npos) {
    const std::string_view frac = mantissa.substr(point + 1);
    const auto first_frac = frac.find_first_not_of('0');
    // An all-zero mantissa gets minus the exponent's cap, so even with the largest exponent the
    // sum is 0 and the token is not taken as too large.
    magnitude =
        first_frac == std::string_view::npos ? -(1 << 30) : -static_cast<std::int64_t>(first_frac);
  }
  // "1e400" gives 1 + 400, too large; "0.001e-400" gives -2 - 400, too small. The test is coarse
  // and means something only after from_chars has reported a number out of range.
  return magnitude + exponent > 0;
}

// Whether `value` holds no more than `levels` levels of arrays and objects; the recursion stops
// at that bound, whatever the value's real depth.
bool nests_within(const Json& value, int levels) {
  // Scalars use no level, while an empty array does: with one level left `[1]` passes and `[[]]`
  // fails.
  if (!value.is_structured()) return true;
  if (levels == 0) return false;
  return std::all_of(value.begin(), value.end(),
                     [&](const Json& inner) { return nests_within(inner, levels - 1); });
}

}  // namespace

// Applies the same bound that parse_free_value sets as its budget, so a value read from text and
// one taken from a Json value meet one limit.
bool within_free_value_depth(const Json& value) { return nests_within(value, kFreeValueDepth); }

// The white space stays consumed, so a later stamp counts it even when the caller does not take
// the byte found.
int Cursor::peek_ws() {
  while (i_ < text_.size()) {
    const char c = text_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++i_;
  }
  return peek();
}

std::unexpected<Fault> Cursor::here(std::string message) const {
  return std::unexpected(Fault{std::move(message), i_});
}

std::unexpected<Fault> Cursor::next(std::string message) const {
  // The bound keeps the offset inside the text when there is no next byte, so an end-of-text fault
  // is stamped at the text's length.
  return std::unexpected(Fault{std::move(message), std::min(text_.size(), i_ + 1)});
}

Fault Cursor::fix(Fault f) const {
  // An offset already set is kept, so a fault passing out through several enclosing values still
  // points at the innermost place.
  if (!f.offset) f.offset = i_;
  return f;
}

JsonError Cursor::to_error(const Fault& f) const {
  const std::size_t offset = std::min(f.offset.value_or(i_), text_.size());
  const std::string_view before = text_.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto last_newline = before.rfind('\n');
  const std::size_t column =
      last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
  return JsonError::at(f.message, line, column);
}

Read<void> Cursor::enter() {
  // The budget is untouched on failure, so leave() must be called only after an enter() that
  // succeeded. The bracket is still unread here, hence the stamp at the next byte.
  if (remaining_depth_ == 0) return next(std::string(kRecursionLimitMessage));
  --remaining_depth_;
  return {};
}

Read<void> Cursor::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ == text_.size()) return here("EOF while parsing a value");
    // The mismatching byte is consumed before the comparison, so the fault is stamped at that
    // byte: "nuxl" fails at offset 3.
    if (text_[i_++] != expected) return here("expected ident");
  }
  return {};
}

Read<unsigned> Cursor::hex_escape() {
  // With too few bytes left the index jumps to the end, so the fault is stamped there and not at
  // the start of the digits. The subtraction needs i_ to be at most the text's length, as an
  // unsigned difference would wrap.
  if (text_.size() - i_ < 4) {
    i_ = text_.size();
    return here("EOF while parsing a string");
  }
  unsigned value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(static_cast<unsigned char>(text_[i_ + k]));
    if (digit < 0) valid = false;
    // A bad digit counts as 0 and the loop goes on, because the fault is to be stamped after all
    // four bytes. For "00e9" the value runs 0, 0, 14, 233.
    value = value * 16 + static_cast<unsigned>(std::max(digit, 0));
  }
  i_ += 4;
  if (!valid) return here("invalid escape");
  return value;
}

Read<void> Cursor::parse_escape(std::string& out) {
  if (i_ == text_.size()) return here("EOF while parsing a string");
  switch (text_[i_++]) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return here("invalid escape");
  }
  auto first = hex_escape();
  if (!first) return std::unexpected(first.error());
  const unsigned n1 = *first;
  // A low surrogate cannot come first. The next test passes every other unit outside the high
  // range as a code point by itself; what remains needs a second escape.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return here("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    if (i_ == text_.size()) return here("EOF while parsing a string");
    if (text_[i_++] != expected) return here("unexpected end of hex escape");
  }
  auto second = hex_escape();
  if (!second) return std::unexpected(second.error());
  const unsigned n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return here("lone leading surrogate in hex escape");
  // Each half carries ten bits. For D83D and DE00 this is (0x3D << 10 | 0x200) + 0x10000 =
  // 0x1F600.
  append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

Read<std::string> Cursor::parse_string_body() {
  std::string out;
  // Start of the raw run not yet copied; it is moved past each escape so that the escape's own
  // bytes do not reach the output.
  std::size_t start = i_;
  while (true) {
    while (i_ < text_.size() && !ends_string_run(static_cast<unsigned char>(text_[i_]))) ++i_;
    if (i_ == text_.size()) return here("EOF while parsing a string");
    const char c = text_[i_];
    if (c == '"') {
      out.append(text_.substr(start, i_ - start));
      ++i_;
      // Checked after the closing quote is consumed, so bad UTF-8 anywhere in the string is
      // stamped after that quote.
      if (!is_valid_utf8(out)) return here("invalid unicode code point");
      return out;
    }
    if (c == '\\') {
      out.append(text_.substr(start, i_ - start));
      ++i_;
      if (auto r = parse_escape(out); !r) return std::unexpected(r.error());
      start = i_;
      continue;
    }
    // Consuming the control byte first puts the stamp on it, one byte later than skip_string_body
    // stamps the same fault.
    ++i_;
    return here(kControlInString);
  }
}

Read<void> Cursor::skip_string_body() {
  while (true) {
    while (i_ < text_.size() && !ends_string_run(static_cast<unsigned char>(text_[i_]))) ++i_;
    if (i_ == text_.size()) return here("EOF while parsing a string");
    const char c = text_[i_];
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c != '\\') return here(kControlInString);  // stamped at the byte before it
    ++i_;
    if (i_ == text_.size()) return here("EOF while parsing a string");
    switch (text_[i_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (auto r = hex_escape(); !r) return std::unexpected(r.error());
        break;
      default:
        return here("invalid escape");
    }
  }
}

Read<Json> Cursor::parse_number(bool positive) {
  // Steps back over the consumed `-`, so the token handed to from_chars carries its sign.
  const std::size_t start = positive ? i_ : i_ - 1;
  if (i_ == text_.size()) return here("EOF while parsing a value");
  const char lead = text_[i_++];
  if (lead == '0') {
    // A leading zero must stand alone: "01" fails at the 1, which is not yet consumed.
    if (is_digit(peek())) return next("invalid number");
  } else if (lead >= '1' && lead <= '9') {
    while (is_digit(peek())) ++i_;
  } else {
    return here("invalid number");
  }
  bool is_float = false;
  if (peek() == '.') {
    ++i_;
    if (!is_digit(peek())) {
      return i_ == text_.size() ? next("EOF while parsing a value") : next("invalid number");
    }
    while (is_digit(peek())) ++i_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    if (i_ == text_.size()) return here("EOF while parsing a value");
    // The byte is consumed before it is tested, so "1ex" is stamped at the x; the fraction above
    // peeks instead and stamps with next.
    if (!is_digit(static_cast<unsigned char>(text_[i_++]))) return here("invalid number");
    while (is_digit(peek())) ++i_;
    is_float = true;
  }
  const std::string_view token = text_.substr(start, i_ - start);
  const char* first = token.data();
  const char* last = token.data() + token.size();
  // Integers are tried first to keep them exact. One that does not fit, such as
  // 18446744073709551616 or -9223372036854775809, falls through and is read as a double.
  if (!is_float) {
    if (positive) {
      std::uint64_t value = 0;
      if (auto r = std::from_chars(first, last, value); r.ec == std::errc{} && r.ptr == last) {
        return Json(value);
      }
    } else {
      std::int64_t value = 0;
      if (auto r = std::from_chars(first, last, value); r.ec == std::errc{} && r.ptr == last) {
        // An integer has no negative zero, so "-0" becomes a double to keep its sign.
        if (value == 0) return Json(-0.0);
        return Json(value);
      }
    }
  }
  double value = 0;
  const auto r = std::from_chars(first, last, value);
  // from_chars leaves the value unchanged when out of range and does not tell which end was
  // passed, so the token itself is examined. A number too small becomes a zero of its sign, as
  // "-1e-400" gives -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    if (number_overflows(token)) return here("number out of range");
    value = positive ? 0.0 : -0.0;
  }
  return Json(value);
}

// Checks the grammar without converting, so "1e999" passes although parse_number finds it out of
// range. Messages differ too: a text ending right after `-` is "invalid number" here and an
// end-of-text fault there.
Read<void> Cursor::skip_number() {
  const int lead = peek();
  // At the end of the text there is nothing to consume, and the index must not pass the end.
  if (lead >= 0) ++i_;
  if (lead == '0') {
    if (is_digit(peek())) return next("invalid number");
  } else if (lead >= '1' && lead <= '9') {
    while (is_digit(peek())) ++i_;
  } else {
    return here("invalid number");
  }
  bool exponent = false;
  if (peek() == '.') {
    ++i_;
    if (!is_digit(peek())) return next("invalid number");
    while (is_digit(peek())) ++i_;
  }
  exponent = peek() == 'e' || peek() == 'E';
  if (!exponent) return {};
  ++i_;
  if (peek() == '+' || peek() == '-') ++i_;
  const int c = peek();
  if (c >= 0) ++i_;
  if (!is_digit(c)) return here("invalid number");
  while (is_digit(peek())) ++i_;
  return {};
}

Read<Json> Cursor::parse_value(Duplicates duplicates) {
  const int p = peek_ws();
  switch (p) {
    case -1:
      return next("EOF while parsing a value");
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
      return Json(nullptr);
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
      return Json(true);
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
      return Json(false);
    case '-':
      eat();
      return parse_number(false);
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return std::unexpected(s.error());
      return Json(std::move(*s));
    }
    case '[':
      // The bracket is left unread, because parse_array and parse_object must call enter() before
      // consuming it.
      return parse_array(duplicates);
    case '{':
      return parse_object(duplicates);
    default:
      if (is_digit(p)) return parse_number(true);
      return next("expected value");
  }
}

Read<Json> Cursor::parse_free_value() {
  const int around = remaining_depth_;
  // The budget is replaced, not reduced, so the levels already open around the value do not count
  // against it. It is put back after a failure as well, since the caller goes on using it.
  remaining_depth_ = kFreeValueDepth;
  auto value = parse_value(Duplicates::LastWins);
  remaining_depth_ = around;
  return value;
}

Read<Json> Cursor::parse_array(Duplicates duplicates) {
  if (auto r = enter(); !r) return std::unexpected(r.error());
  eat();
  Json array = Json::array();
  bool first = true;
  // The order matters: settling first moves the index past a closing bracket that is next, and fix
  // then gives that position to a fault without one. leave() matches the enter() above on this
  // path.
  auto failed = [&](Fault f) -> Read<Json> {
    settle_seq();
    leave();
    return std::unexpected(fix(std::move(f)));
  };
  while (true) {
    auto has = next_element(first);
    if (!has) return failed(has.error());
    if (!*has) break;
    auto element = parse_value(duplicates);
    if (!element) return failed(element.error());
    array.push_back(std::move(*element));
  }
  // Given back before end_seq, so the budget is right even if that call fails. next_element
  // stopped at `]`, which end_seq now consumes.
  leave();
  if (auto r = end_seq(); !r) return std::unexpected(r.error());
  return array;
}

Read<Json> Cursor::parse_object(Duplicates duplicates) {
  if (auto r = enter(); !r) return std::unexpected(r.error());
  eat();
  Json object = Json::object();
  bool first = true;
  auto failed = [&](Fault f) -> Read<Json> {
    settle_map();
    leave();
    return std::unexpected(fix(std::move(f)));
  };
  while (true) {
    auto has = next_key(first);
    if (!has) return failed(has.error());
    if (!*has) break;
    eat();
    auto key = parse_string_body();
    if (!key) return failed(key.error());
    if (duplicates == Duplicates::Fail && object.contains(*key)) {
      // Made without a position, so `failed` stamps it: in `{"a":1,"a":2}` the colon is next, not
      // a brace, and the offset is 10, just after the repeated key.
      return failed(Fault{duplicate_field_message(*key), std::nullopt});
    }
    if (auto r = object_colon(); !r) return failed(r.error());
    auto value = parse_value(duplicates);
    if (!value) return failed(value.error());
    // Assignment through the key replaces an earlier value, which is how the last one wins.
    object[std::move(*key)] = std::move(*value);
  }
  leave();
  if (auto r = end_map(); !r) return std::unexpected(r.error());
  return object;
}

Read<void> Cursor::skip_value() {
  std::string frames;  // enclosing arrays and objects, innermost last
  // The innermost open bracket as its character code, 0 for none; `frames` holds those further
  // out. Keeping it apart means a flat array or object needs no push.
  int enclosing = 0;
  while (true) {
    const int p = peek_ws();
    int frame = 0;
    Read<void> scalar;
    switch (p) {
      case -1:
        return next("EOF while parsing a value");
      case 'n':
        eat();
        scalar = parse_ident("ull");
        break;
      case 't':
        eat();
        scalar = parse_ident("rue");
        break;
      case 'f':
        eat();
        scalar = parse_ident("alse");
        break;
      case '-':
        eat();
        scalar = skip_number();
        break;
      case '"':
        eat();
        scalar = skip_string_body();
        break;
      case '[':
      case '{':
        // A bracket opening inside another saves the outer one, to be taken back when the inner
        // one closes.
        if (enclosing) frames.push_back(static_cast<char>(enclosing));
        enclosing = 0;
        eat();
        frame = p;
        break;
      default:
        if (!is_digit(p)) return next("expected value");
        // The digit is not eaten here, unlike the `-` above, since skip_number consumes the lead
        // itself.
        scalar = skip_number();
    }
    if (!scalar) return scalar;

    // A comma may follow a finished value but not an opening bracket. In `[,` the comma is
    // therefore left for the next turn of the outer loop, which reports "expected value".
    bool accept_comma = true;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
    } else if (!frames.empty()) {
      frame = frames.back();
      frames.pop_back();
    } else {
      return {};
    }

    // Closes as many brackets as end here. After the 2 in `[1,{"a":2}]` the `}` restores `[` from
    // the stack, the `]` then matches it, and the empty stack ends the walk without looking at
    // what follows.
    while (true) {
      const int q = peek_ws();
      if (q == ',' && accept_comma) {
        eat();
        break;
      }
      if ((q == ']' && frame == '[') || (q == '}' && frame == '{')) {
        eat();
        if (frames.empty()) return {};
        frame = frames.back();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (q == -1)
        return next(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) return next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }

    // An object needs its key and colon before the outer loop reads the value. A brace after a
    // comma, as in `{"a":1,}`, fails here as "key must be a string", where next_key says "trailing
    // comma".
    if (frame == '{') {
      int q = peek_ws();
      if (q == -1) return next("EOF while parsing an object");
      if (q != '"') return next("key must be a string");
      eat();
      if (auto r = skip_string_body(); !r) return r;
      q = peek_ws();
      if (q == -1) return next("EOF while parsing an object");
      if (q != ':') return next("expected `:`");
      eat();
    }
    if (enclosing) frames.push_back(static_cast<char>(enclosing));
    enclosing = frame;
  }
}

// Requires white space to be skipped already, as it looks with peek(). A scalar that is itself
// malformed gives its own syntax fault in place of the type fault.
Fault Cursor::invalid_type_here(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = "null";
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    case '-': {
      eat();
      auto n = parse_number(false);
      if (!n) return n.error();
      found = describe_found(*n);
      break;
    }
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return s.error();
      found = describe_found_string(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (!is_digit(peek())) return next("expected value").error();
      auto n = parse_number(true);
      if (!n) return n.error();
      found = describe_found(*n);
    }
  }
  return Fault{invalid_type_message(found, expected), i_};
}

// Clears `first` once something other than `}` is met, so later calls demand a comma. A comma in
// first place is not accepted as a separator and ends as "key must be a string".
Read<bool> Cursor::next_key(bool& first) {
  int p = peek_ws();
  if (p == '}') return false;
  if (p == ',' && !first) {
    eat();
    p = peek_ws();
  } else if (p == -1) {
    return next("EOF while parsing an object");
  } else if (first) {
    first = false;
  } else {
    return next("expected `,` or `}`");
  }
  if (p == '"') return true;
  // Reached only after a comma, because a brace without one returned false above.
  if (p == '}') return next("trailing comma");
  if (p == -1) return next("EOF while parsing a value");
  return next("key must be a string");
}

Read<void> Cursor::object_colon() {
  const int p = peek_ws();
  if (p == ':') {
    eat();
    return {};
  }
  if (p == -1) return next("EOF while parsing an object");
  return next("expected `:`");
}

// Does not judge the byte an element starts with: for `[,` it returns true and the read of the
// value reports the fault.
Read<bool> Cursor::next_element(bool& first) {
  int p = peek_ws();
  if (p == ']') return false;
  if (p == ',' && !first) {
    eat();
    p = peek_ws();
  } else if (p == -1) {
    return next("EOF while parsing a list");
  } else if (first) {
    first = false;
  } else {
    return next("expected `,` or `]`");
  }
  if (p == ']') return next("trailing comma");
  if (p == -1) return next("EOF while parsing a value");
  return true;
}

// For a reader that stopped before the closing brace; parse_object gets here with `}` next, while
// a struct reader may have left members unread.
Read<void> Cursor::end_map() {
  const int p = peek_ws();
  if (p == '}') {
    eat();
    return {};
  }
  if (p == ',') return next("trailing comma");
  if (p == -1) return next("EOF while parsing an object");
  return next("trailing characters");
}

Read<void> Cursor::end_seq() {
  const int p = peek_ws();
  if (p == ']') {
    eat();
    return {};
  }
  if (p == ',') {
    // The comma is consumed, unlike in end_map, so the stamp falls on what follows it: if a reader
    // stops after the 2 in `[1,2,3]`, the fault is at offset 6, the 3.
    eat();
    if (peek_ws() == ']') return next("trailing comma");
    return next("trailing characters");
  }
  if (p == -1) return next("EOF while parsing a list");
  return next("trailing characters");
}

// Reports nothing, since a failure is already on its way out; it just moves the index. White space
// is consumed even when no brace follows, which shifts the stamp of a fault without an offset.
void Cursor::settle_map() {
  if (peek_ws() == '}') eat();
}

void Cursor::settle_seq() {
  const int p = peek_ws();
  if (p == ']') {
    eat();
  } else if (p == ',') {
    eat();
    // The white space after the comma is consumed too, but a `]` behind it is left, so the stamp
    // comes before that bracket.
    peek_ws();
  }
}

Read<void> Cursor::end_document() {
  if (peek_ws() != -1) return next("trailing characters");
  return {};
}

}  // namespace zv::json_text
