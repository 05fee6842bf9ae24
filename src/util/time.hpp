// UTC instants at nanosecond resolution and their RFC 3339 texts.
//
// The database stores an instant as `2024-05-01T10:00:00.500+00:00` (numeric zero offset, so
// that text order is time order); JSON carries the same instant as `2024-05-01T10:00:00.500Z`.
// The fraction appears only when the sub-second part is non-zero: 3 digits for a whole
// millisecond, else 6 for a whole microsecond, else 9.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace zv {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The database form, ending in "+00:00".
std::string format_db_time(UtcTime t);
// The JSON form, ending in "Z".
std::string format_json_time(UtcTime t);
// Appends the JSON form to `out`, without quotes.
void append_json_time(std::string& out, UtcTime t);

// The reasons a time text is refused; their texts are what clients see.
enum class TimeParseError {
  Invalid,     // "input contains invalid characters"
  TooShort,    // "premature end of input"
  TooLong,     // "trailing input"
  OutOfRange,  // "input is out of range"
  NotEnough,   // "input is not enough for unique date and time"
  Impossible,  // "no possible date and time matching input"
};
const char* time_parse_message(TimeParseError e);

// Reads a stored time: date, `T` (or `t` or a blank), time with an optional fraction of any
// length (the first 9 digits kept) and a mandatory offset (`Z`, `z` or `±HH:MM`); the instant is
// converted to UTC. Text without an offset, as SQL's datetime('now') writes, is refused.
std::expected<UtcTime, TimeParseError> parse_db_time(std::string_view text);

// Reads a time given by a client: as parse_db_time, and the offset may also be `UTC` in any case.
std::expected<UtcTime, TimeParseError> parse_json_time(std::string_view text);

}  // namespace zv
