// Optional values as answer members: the value itself, or JSON null when there is none. Times
// are written as the database writes them.
#pragma once

#include <optional>
#include <string>

#include "json/json.hpp"
#include "util/time.hpp"

namespace zv {

inline Json optional_value(const std::optional<Json>& value) {
  return value ? *value : Json(nullptr);
}

inline Json optional_value(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

inline Json optional_time(const std::optional<UtcTime>& time) {
  return time ? Json(format_db_time(*time)) : Json(nullptr);
}

}  // namespace zv
