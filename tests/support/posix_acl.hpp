// The bytes of an access list as the kernel keeps it in the `system.posix_acl_access` attribute,
// made by hand so that tests need no tools of their own: a little-endian header (version 2), then
// one entry {u16 tag, u16 permissions, u32 id} each, sorted by tag, then id.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::testing_support {

enum AclTag : std::uint16_t {
  kAclUserObj = 0x01,
  kAclUser = 0x02,
  kAclGroupObj = 0x04,
  kAclGroup = 0x08,
  kAclMask = 0x10,
  kAclOther = 0x20,
};

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;             // 4 read, 2 write, 1 execute
  std::uint32_t id = 0xffffffff;  // a user or group for kAclUser and kAclGroup; else none
};

inline std::string posix_acl_value(std::vector<AclEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const AclEntry& a, const AclEntry& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  std::string out;
  const auto put = [&out](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

}  // namespace zv::testing_support
