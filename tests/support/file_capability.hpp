// The bytes of a file capability as the kernel keeps it in the `security.capability` attribute,
// made by hand so that tests need no tools of their own: revision 2, little-endian, {magic and
// flags, then permitted and inheritable for capabilities 0-31 and 32-63}.
#pragma once

#include <cstdint>
#include <string>

namespace zv::testing_support {

constexpr int kCapNetRaw = 13;
constexpr int kCapNetBindService = 10;

// The capability `cap` (below 32) permitted; with `effective`, raised when the file runs (+ep).
inline std::string file_capability_value(int cap, bool effective) {
  std::string out;
  const auto put = [&out](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(0x02000000u | (effective ? 1u : 0u));  // VFS_CAP_REVISION_2, VFS_CAP_FLAGS_EFFECTIVE
  put(1u << cap);
  put(0);
  put(0);
  put(0);
  return out;
}

}  // namespace zv::testing_support
