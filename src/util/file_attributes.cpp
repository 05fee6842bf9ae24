#include "util/file_attributes.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

namespace zv {
namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
// A file capability belongs to the bytes it was granted to: the kernel drops it from a file
// written to, and a file given other bytes never takes it over.
constexpr std::string_view kCapability = "security.capability";

// The kernel will not let this process read or set the attribute, or the file system has none.
bool refused(int err) { return err == EPERM || err == EACCES || err == EOPNOTSUPP; }

// The names of `fd`'s attributes, NUL-separated; a small buffer first, so that a file without
// any costs one call.
Result<std::string> list_names(int fd) {
  char small[512];
  ssize_t n = ::flistxattr(fd, small, sizeof small);
  if (n >= 0) return std::string(small, static_cast<std::size_t>(n));
  std::string names;
  while (errno == ERANGE) {  // more names than the buffer holds, or added meanwhile
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) break;
    names.resize(static_cast<std::size_t>(size));
    n = ::flistxattr(fd, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      return names;
    }
  }
  if (errno == EOPNOTSUPP) return std::string();
  return fail(last_io_error());
}

// The value of one attribute: none when it went meanwhile or may not be read.
Result<std::optional<std::string>> read_value(int fd, const char* name, bool& readable) {
  std::string value;
  while (true) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
      if (n >= 0) {
        value.resize(static_cast<std::size_t>(n));
        return value;
      }
    }
    if (errno == ERANGE) continue;  // grown between the two calls
    if (errno == ENODATA) return std::nullopt;
    if (refused(errno)) {
      readable = false;
      return std::nullopt;
    }
    return fail(last_io_error());
  }
}

}  // namespace

Result<FileAttributes> FileAttributes::of(int fd) {
  FileAttributes attributes;
  const std::string names = ZV_TRY(list_names(fd));
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    const std::string name = names.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? names.size() : end + 1;
    if (name.empty() || name == kCapability) continue;
    auto value = ZV_TRY(read_value(fd, name.c_str(), attributes.complete_));
    if (value) attributes.entries_.emplace_back(name, std::move(*value));
  }
  return attributes;
}

FileAttributes FileAttributes::unknown() {
  FileAttributes attributes;
  attributes.complete_ = false;
  return attributes;
}

bool FileAttributes::has_access_acl() const {
  for (const auto& [name, value] : entries_) {
    if (name == kAccessAcl) return true;
  }
  return false;
}

Result<FileAttributes::Given> FileAttributes::give_to(int fd) const {
  if (!complete_) return Given::Refused;
  for (const auto& [name, value] : entries_) {
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    if (refused(errno)) return Given::Refused;
    return fail(last_io_error());
  }
  return Given::All;
}

bool hands_down_acl(int folder) {
  if (::fgetxattr(folder, kDefaultAcl, nullptr, 0) >= 0) return true;
  if (errno == ENODATA || errno == EOPNOTSUPP) return false;
  if (errno != EBADF) return true;
  // A descriptor opened only as a path has no attribute calls of its own; its /proc name does.
  char proc_path[32];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", folder);
  if (::getxattr(proc_path, kDefaultAcl, nullptr, 0) >= 0) return true;
  return !(errno == ENODATA || errno == EOPNOTSUPP);
}

VoidResult remove_access_acl(int fd) {
  if (::fremovexattr(fd, kAccessAcl) == 0 || errno == ENODATA || errno == EOPNOTSUPP) return {};
  return fail(last_io_error());
}

}  // namespace zv
