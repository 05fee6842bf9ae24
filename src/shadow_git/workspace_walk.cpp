/*
 * Lists workspace directories and reads the regular files in them, working below the root from
 * open directory descriptors rather than full paths. A caller opens the root, lists it and goes
 * down with open_child. The stat kept in each listed entry is later handed to read_listed_file,
 * which compares it with the descriptor's stat after the last read. Failures come back as an
 * absent optional or a dropped entry, without a reason.
 */
#include "shadow_git/workspace_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shadow_git/stat_cache.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

// Reads `fd` to its end, but never more than `limit` bytes; none on a read error.
std::optional<std::string> read_to_end(int fd, std::size_t expected, std::size_t limit) {
  std::string bytes;
  // The expected size only reserves memory; a file that has grown since its stat is still read on,
  // up to the limit.
  bytes.reserve(std::min(expected, limit));
  char buf[65536];
  while (bytes.size() < limit) {
    // Each request is capped at the room left: with a limit of 10 and 7 bytes held, at most 3 more
    // are asked for.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - bytes.size()));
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

// Follows links, so a link to a directory yields the identity of its target.
std::optional<DirIdentity> dir_identity(const std::filesystem::path& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirIdentity::of(st);
}

std::optional<WalkDir> WalkDir::adopt(int fd) {
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);  // owns fd from here on
  // A failed fdopendir leaves the descriptor with the caller, so it has to be closed here.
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

// Reads the directory stream forward and never rewinds it, so a second call continues where the
// first ended instead of starting over.
std::vector<FolderEntry> WalkDir::list(const WalkRules& rules) {
  std::vector<FolderEntry> out;
  const int dfd = fd();
  while (dirent* ent = ::readdir(dir_.get())) {
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!is_valid_utf8(name)) continue;
    // Runs after the UTF-8 check, so the callback is given valid names only.
    if (rules.ignore_name && rules.ignore_name(name)) continue;
    FolderEntry entry{name, {}};
    if (::fstatat(dfd, name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The stat is of the entry itself, so a link pointing at the skipped directory does not match
    // and is listed as a link.
    if (S_ISDIR(entry.st.st_mode) && rules.skip_dir &&
        *rules.skip_dir == DirIdentity::of(entry.st)) {
      continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<OpenedFile> open_listed_file(int dirfd, const char* name) {
  // Never through a link, and never blocking on a FIFO.
  OpenedFile file{UniqueFd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)),
                  {}};
  // The type is checked on the open descriptor, so it holds for the file really opened even if the
  // name was replaced after listing.
  if (!file.fd || ::fstat(file.fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode)) {
    return std::nullopt;
  }
  return file;
}

bool can_open_for_reading(int dirfd, const char* name) {
  return open_listed_file(dirfd, name).has_value();
}

std::optional<long> steady_file_system(int fd, const struct stat& listed,
                                       std::uint64_t bytes_read) {
  struct stat after;
  struct statfs fs;
  if (::fstat(fd, &after) != 0 || FileStamp::of(after) != FileStamp::of(listed) ||
      static_cast<std::uint64_t>(after.st_size) != bytes_read || ::fstatfs(fd, &fs) != 0) {
    return std::nullopt;
  }
  return static_cast<long>(fs.f_type);
}

std::optional<SteadyRead> read_listed_file(const OpenedFile& file, const struct stat& listed,
                                           std::size_t limit) {
  // The extra byte tells a file that fills the limit from one beyond it: with a limit of 100, 101
  // bytes mean too large. Such a file can still come out steady if it has exactly 101 bytes, so
  // callers must check the size separately.
  auto bytes = read_to_end(file.fd.get(), static_cast<std::size_t>(file.st.st_size), limit + 1);
  if (!bytes) return std::nullopt;
  SteadyRead out{std::move(*bytes)};
  const auto file_system = steady_file_system(file.fd.get(), listed, out.bytes.size());
  // An unsteady read still returns its bytes, with the file system type left at 0.
  out.steady = file_system.has_value();
  if (out.steady) out.file_system_type = *file_system;
  return out;
}

}  // namespace zv
