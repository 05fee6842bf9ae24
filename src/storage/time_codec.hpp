// How a UtcTime field of a record travels in JSON: written with "Z" (fraction only when needed),
// read leniently from any RFC 3339 text ("T", "t" or a blank; "Z", "UTC" or a numeric offset)
// and converted to UTC.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/messages.hpp"
#include "json/record.hpp"
#include "json/written_form.hpp"
#include "util/time.hpp"

namespace zv {

template <>
struct JsonCodec<UtcTime> {
  static std::expected<UtcTime, std::string> read(const Json& value) {
    if (!value.is_string()) {
      return std::unexpected(
          invalid_type_found(value, "an RFC 3339 formatted date and time string"));
    }
    auto parsed = parse_json_time(value.get_ref<const std::string&>());
    if (!parsed) return std::unexpected(std::string(time_parse_message(parsed.error())));
    return *parsed;
  }
  static Json write(const UtcTime& value) { return Json(format_json_time(value)); }
};

// A time is in its written form when its text is exactly what writing the instant it reads as
// gives ("Z", the fewest fraction digits).
template <>
struct WrittenForm<UtcTime> {
  static bool check(WrittenTextCursor& c) {
    std::optional<std::string_view> text;
    if (!c.string(&text) || !text) return false;
    const auto parsed = parse_json_time(*text);
    return parsed && format_json_time(*parsed) == *text;
  }
};

}  // namespace zv
