// Unsigned counts from clients (limits, offsets) bound as signed 64-bit SQL integers: values
// above the signed range are clamped, never wrapped into negatives that SQL reads differently.
#pragma once

#include <cstdint>
#include <limits>

namespace zv {

inline std::int64_t clamp_to_i64(std::uint64_t value) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > max ? max : value);
}

}  // namespace zv
