#include "shadow_git/kept_file.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zv {
namespace {

// No such attribute, or none on this file system at all.
bool absent(int err) { return err == ENODATA || err == ENOTSUP; }

// Whether the open file begins with `bytes` (its length is told by its status).
bool begins_with(int fd, std::string_view bytes) {
  char buffer[16384];
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n =
        ::pread(fd, buffer, std::min(sizeof buffer, bytes.size() - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (std::memcmp(buffer, bytes.data() + at, static_cast<std::size_t>(n)) != 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

NewFileTraits NewFileTraits::of(int folder) {
  NewFileTraits traits;
  struct stat st;
  if (::fstat(folder, &st) != 0) return traits;
  // A folder that hands its group down (set-group-ID, or any folder on a file system mounted to
  // do so) gives its own; else the process's. Only where both agree is the group known.
  if ((st.st_mode & S_ISGID) == 0 && st.st_gid != ::getegid()) return traits;
  traits.group = st.st_gid;
  UniqueFd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return traits;
  traits.comparable =
      ::fgetxattr(readable.get(), "system.posix_acl_default", nullptr, 0) < 0 && absent(errno);
  return traits;
}

UniqueFd open_if_it_holds(int folder, const std::string& name, std::string_view bytes, mode_t mode,
                          const NewFileTraits& traits, struct stat& st) {
  if (!traits.comparable) return {};
  UniqueFd fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // The bytes first: where a file differs, they mostly tell at once.
  if (!fd || !begins_with(fd.get(), bytes) || ::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 07777) != mode ||
      static_cast<std::size_t>(st.st_size) != bytes.size() || st.st_uid != ::geteuid() ||
      st.st_gid != traits.group) {
    return {};
  }
  const ssize_t attributes = ::flistxattr(fd.get(), nullptr, 0);
  if (attributes > 0 || (attributes < 0 && !absent(errno))) return {};
  return fd;
}

}  // namespace zv
