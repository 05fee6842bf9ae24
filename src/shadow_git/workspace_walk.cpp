#include "shadow_git/workspace_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process/unique_fd.hpp"
#include "shadow_git/stat_cache.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

// The regular file `name` opened for reading, never through a link and never blocking on a FIFO.
UniqueFd open_regular_file(int dirfd, const char* name, struct stat& st) {
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

// Reads `fd` to its end; none on a read error.
std::optional<std::string> read_to_end(int fd, std::size_t expected) {
  std::string bytes;
  bytes.reserve(expected);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

std::optional<DirIdentity> dir_identity(const std::filesystem::path& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirIdentity{st.st_dev, st.st_ino};
}

std::optional<WalkDir> WalkDir::adopt(int fd) {
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);  // owns fd from here on
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  return WalkDir(dir);
}

std::optional<WalkDir> WalkDir::open_root(const std::filesystem::path& root) {
  return adopt(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<WalkDir> WalkDir::open_child(const char* name) const {
  return adopt(::openat(fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::vector<FolderEntry> WalkDir::list(const WalkRules& rules) {
  std::vector<FolderEntry> out;
  const int dfd = fd();
  while (dirent* ent = ::readdir(dir_.get())) {
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!is_valid_utf8(name)) continue;
    if (rules.ignore_name && rules.ignore_name(name)) continue;
    FolderEntry entry{name, {}};
    if (::fstatat(dfd, name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(entry.st.st_mode) && rules.skip_dir &&
        *rules.skip_dir == DirIdentity{entry.st.st_dev, entry.st.st_ino}) {
      continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

bool can_open_for_reading(int dirfd, const char* name) {
  struct stat st;
  return open_regular_file(dirfd, name, st).valid();
}

std::optional<SteadyRead> read_listed_file(int dirfd, const char* name, const struct stat& listed) {
  struct stat st;
  const UniqueFd file = open_regular_file(dirfd, name, st);
  if (!file) return std::nullopt;
  auto bytes = read_to_end(file.get(), static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::nullopt;
  SteadyRead out{std::move(*bytes)};
  struct stat after;
  struct statfs fs;
  out.steady = ::fstat(file.get(), &after) == 0 && FileStamp::of(after) == FileStamp::of(listed) &&
               static_cast<std::size_t>(after.st_size) == out.bytes.size() &&
               ::fstatfs(file.get(), &fs) == 0;
  if (out.steady) out.file_system_type = static_cast<long>(fs.f_type);
  return out;
}

}  // namespace zv
