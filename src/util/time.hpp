// UTC instants at nanosecond resolution and their RFC 3339 texts.
#pragma once

#include <chrono>

namespace zv {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace zv
