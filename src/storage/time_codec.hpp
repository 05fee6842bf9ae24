// How a UtcTime field of a record travels in JSON: written with "Z" (fraction only when needed),
// read leniently from any RFC 3339 text ("T", "t" or a blank; "Z", "UTC" or a numeric offset)
// and converted to UTC.
#pragma once

#include <expected>
#include <string>

#include "json/json.hpp"
#include "json/messages.hpp"
#include "json/record.hpp"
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

}  // namespace zv
