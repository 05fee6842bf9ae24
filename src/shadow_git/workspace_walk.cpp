#include "shadow_git/workspace_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process/unique_fd.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

void walk_dir(int fd, const std::string& prefix, const WalkRules& rules,
              const std::function<void(const std::string&, int, const char*)>& visit) {
  DirPtr dir(::fdopendir(fd));  // owns fd from here on
  if (!dir) {
    ::close(fd);
    return;
  }
  const int dfd = ::dirfd(dir.get());
  while (dirent* ent = ::readdir(dir.get())) {
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!is_valid_utf8(name)) continue;
    if (rules.ignore_name && rules.ignore_name(name)) continue;
    struct stat st;
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      if (rules.skip_dir && *rules.skip_dir == DirIdentity{st.st_dev, st.st_ino}) continue;
      int sub = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      walk_dir(sub, rel, rules, visit);
    } else if (S_ISREG(st.st_mode)) {
      visit(rel, dfd, name);
    }
  }
}

}  // namespace

std::optional<DirIdentity> dir_identity(const std::filesystem::path& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirIdentity{st.st_dev, st.st_ino};
}

void walk_workspace(const std::filesystem::path& root, const WalkRules& rules,
                    const std::function<void(const std::string&, int, const char*)>& visit) {
  // The root itself is followed when it is a link.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  walk_dir(fd, "", rules, visit);
}

namespace {

// The regular file `name` opened for reading, never through a link and never blocking on a FIFO.
UniqueFd open_regular_file(int dirfd, const char* name, struct stat& st) {
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

}  // namespace

bool can_open_for_reading(int dirfd, const char* name) {
  struct stat st;
  return open_regular_file(dirfd, name, st).valid();
}

std::optional<std::string> read_regular_file(int dirfd, const char* name) {
  struct stat st;
  const UniqueFd file = open_regular_file(dirfd, name, st);
  if (!file) return std::nullopt;
  const int fd = file.get();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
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

}  // namespace zv
