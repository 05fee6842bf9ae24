/*
 * Turns UTC instants into RFC 3339 text and such text back into instants. Both output forms run
 * through one writer that fills a fixed stack buffer and differ only in the offset text put at the
 * end. Both input forms run through one parser, which moves a cursor from left to right, checks
 * each field as it is read and stops at the first error. Only when the whole text is consumed are
 * the fields combined into a nanosecond count, with the offset taken off.
 */
#include "util/time.hpp"

#include <cstdint>
#include <limits>

namespace zv {
namespace {

using namespace std::chrono;

// The longest text: "2024-05-01T10:00:00.123456789+00:00".
constexpr std::size_t kMaxTimeText = 35;

// Fills the field from its last digit backwards, which pads with zeros: 7 at width 2 becomes "07".
// The value must not be negative, and digits beyond the width are dropped.
char* put_digits(char* at, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

// Writes the text of `t` followed by `offset` at `out` (room for kMaxTimeText bytes) and returns
// its end. Written by hand: this runs for every time of every record a large export writes.
char* write_with_offset(UtcTime t, std::string_view offset, char* out) {
  // Rounding down, not towards zero, keeps the remainder non-negative before 1970: half a second
  // before the epoch becomes second -1 plus 500,000,000 ns.
  const sys_seconds whole = floor<seconds>(t);
  const std::int64_t nanos = (t - whole).count();
  const sys_days day = floor<days>(whole);
  const year_month_day ymd{day};
  const std::int64_t second_of_day = (whole - day).count();

  char* at = put_digits(out, static_cast<int>(ymd.year()), 4);
  *at++ = '-';
  at = put_digits(at, static_cast<unsigned>(ymd.month()), 2);
  *at++ = '-';
  at = put_digits(at, static_cast<unsigned>(ymd.day()), 2);
  *at++ = 'T';
  at = put_digits(at, second_of_day / 3600, 2);
  *at++ = ':';
  at = put_digits(at, second_of_day / 60 % 60, 2);
  *at++ = ':';
  at = put_digits(at, second_of_day % 60, 2);
  if (nanos != 0) {
    *at++ = '.';
    // The shortest width that loses nothing is taken: 500,000,000 ns gives ".500", 1,500,000 ns
    // gives ".001500" and 1,500 ns gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      at = put_digits(at, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      at = put_digits(at, nanos / 1'000, 6);
    } else {
      at = put_digits(at, nanos, 9);
    }
  }
  for (const char c : offset) *at++ = c;
  return at;
}

void append_with_offset(std::string& out, UtcTime t, std::string_view offset) {
  char text[kMaxTimeText];
  // The buffer gets no closing NUL; the returned end marks how much to append. With 19 characters
  // of date and time and 10 of fraction, 6 are left for the offset.
  out.append(text, write_with_offset(t, offset, text));
}

std::string format_with_offset(UtcTime t, std::string_view offset) {
  std::string out;
  append_with_offset(out, t, offset);
  return out;
}

// A cursor over the text that reads the fixed-width fields of an RFC 3339 date-time.
class TimeText {
 public:
  explicit TimeText(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  // Takes exactly `count` digits, with no sign or blank allowed. Text that ends early is TooShort,
  // another character is Invalid; the digits before it stay consumed, as callers give up on an
  // error.
  std::expected<int, TimeParseError> digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return std::unexpected(TimeParseError::TooShort);
      const char c = peek();
      if (c < '0' || c > '9') return std::unexpected(TimeParseError::Invalid);
      value = value * 10 + (c - '0');
      advance();
    }
    return value;
  }

  std::expected<void, TimeParseError> literal(char expected) {
    if (at_end()) return std::unexpected(TimeParseError::TooShort);
    if (peek() != expected) return std::unexpected(TimeParseError::Invalid);
    advance();
    return {};
  }

  // Consumes `word` compared without case; false (nothing consumed) when it does not follow.
  bool word_ignoring_case(std::string_view word) {
    // The cursor moves only over characters known to exist, so it never passes the end and this
    // subtraction cannot wrap.
    if (text_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = text_[pos_ + i];
      // Only the text is raised to upper case, so `word` itself must be given in upper case.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    pos_ += word.size();
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Unwraps a result into a new variable or returns its error from the enclosing function. It
// expands to several statements, so it cannot be the body of an if without braces.
#define ZV_TIME_TRY(var, expr)                           \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

std::expected<UtcTime, TimeParseError> parse_rfc3339(std::string_view input, bool allow_utc_word) {
  TimeText in(input);
  ZV_TIME_TRY(y, in.digits(4));
  if (auto r = in.literal('-'); !r) return std::unexpected(r.error());
  ZV_TIME_TRY(mo, in.digits(2));
  if (mo < 1 || mo > 12) return std::unexpected(TimeParseError::OutOfRange);
  if (auto r = in.literal('-'); !r) return std::unexpected(r.error());
  ZV_TIME_TRY(d, in.digits(2));
  // A first bound only; whether the month has such a day is settled once the whole text is read.
  if (d < 1 || d > 31) return std::unexpected(TimeParseError::OutOfRange);

  if (in.at_end()) return std::unexpected(TimeParseError::TooShort);
  if (const char sep = in.peek(); sep == 'T' || sep == 't' || sep == ' ') {
    in.advance();
  } else {
    return std::unexpected(TimeParseError::Invalid);
  }

  ZV_TIME_TRY(h, in.digits(2));
  if (h > 23) return std::unexpected(TimeParseError::OutOfRange);
  if (auto r = in.literal(':'); !r) return std::unexpected(r.error());
  ZV_TIME_TRY(mi, in.digits(2));
  if (mi > 59) return std::unexpected(TimeParseError::OutOfRange);
  if (auto r = in.literal(':'); !r) return std::unexpected(r.error());
  ZV_TIME_TRY(s, in.digits(2));
  // 60 is a leap second; it counts as the first second of the next minute.
  if (s > 60) return std::unexpected(TimeParseError::OutOfRange);

  std::int64_t nanos = 0;
  if (!in.at_end() && in.peek() == '.') {
    in.advance();
    int count = 0;
    while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
      // Digits after the ninth are consumed but dropped, so a longer fraction is cut and not
      // rounded, and `nanos` stays below one second.
      if (count < 9) nanos = nanos * 10 + (in.peek() - '0');
      ++count;
      in.advance();
    }
    if (count == 0) {
      // A bare point at the end of the text is TooShort, while one followed by something else, as
      // in "00.Z", is Invalid.
      return std::unexpected(in.at_end() ? TimeParseError::TooShort : TimeParseError::Invalid);
    }
    // Scales a short fraction to nanoseconds: ".5" leaves 5 with a count of 1, and eight more
    // tenfold steps make 500,000,000.
    for (; count < 9; ++count) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (in.at_end()) return std::unexpected(TimeParseError::TooShort);
  const char zone = in.peek();
  if (zone == 'Z' || zone == 'z') {
    in.advance();
  } else if (zone == '+' || zone == '-') {
    in.advance();
    ZV_TIME_TRY(oh, in.digits(2));
    if (auto r = in.literal(':'); !r) return std::unexpected(r.error());
    ZV_TIME_TRY(om, in.digits(2));
    if (oh > 23 || om > 59) return std::unexpected(TimeParseError::OutOfRange);
    // The offset is how far local time runs ahead of UTC, so it is subtracted below: 10:00 at
    // +02:00 gives 7200 seconds and ends as 08:00 UTC.
    offset_seconds = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
  } else if (!(allow_utc_word && in.word_ignoring_case("UTC"))) {
    return std::unexpected(TimeParseError::Invalid);
  }
  if (!in.at_end()) return std::unexpected(TimeParseError::TooLong);

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Catches days that the month lacks, such as 2023-02-29, before the conversion to a day count.
  if (!ymd.ok()) return std::unexpected(TimeParseError::OutOfRange);

  const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  // Plain addition carries a leap second over: 23:59:60 makes 86400 seconds, the start of the next
  // day.
  const std::int64_t secs = day_count * 86400 + h * 3600 + mi * 60 + s - offset_seconds;
  // A nanosecond count in 64 bits spans the years 1677 to 2262.
  constexpr std::int64_t max_secs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit is one second inside the 64-bit range, which leaves room for `nanos` to be added
  // after the multiplication.
  if (secs > max_secs || secs < -max_secs) return std::unexpected(TimeParseError::OutOfRange);
  return UtcTime{nanoseconds{secs * 1'000'000'000 + nanos}};
}

#undef ZV_TIME_TRY

}  // namespace

std::string format_db_time(UtcTime t) { return format_with_offset(t, "+00:00"); }

std::string format_json_time(UtcTime t) { return format_with_offset(t, "Z"); }

void append_json_time(std::string& out, UtcTime t) { append_with_offset(out, t, "Z"); }

const char* time_parse_message(TimeParseError e) {
  switch (e) {
    case TimeParseError::Invalid:
      return "input contains invalid characters";
    case TimeParseError::TooShort:
      return "premature end of input";
    case TimeParseError::TooLong:
      return "trailing input";
    case TimeParseError::OutOfRange:
      return "input is out of range";
    case TimeParseError::NotEnough:
      return "input is not enough for unique date and time";
    case TimeParseError::Impossible:
      return "no possible date and time matching input";
  }
  // Reached only for a value that is none of the enumerators.
  return "input contains invalid characters";
}

std::expected<UtcTime, TimeParseError> parse_db_time(std::string_view text) {
  return parse_rfc3339(text, false);
}

std::expected<UtcTime, TimeParseError> parse_json_time(std::string_view text) {
  return parse_rfc3339(text, true);
}

}  // namespace zv
