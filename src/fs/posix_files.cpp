#include "fs/posix_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/open_files.hpp"

namespace zv::posix_files {

namespace {

bool has_nul(const std::filesystem::path& path) { return has_nul_byte(path.native()); }

bool stat_path(const std::filesystem::path& path, struct stat& st) {
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool exists(const std::filesystem::path& path) {
  struct stat st;
  return stat_path(path, st);
}

bool is_dir(const std::filesystem::path& path) {
  struct stat st;
  return stat_path(path, st) && S_ISDIR(st.st_mode);
}

FileKind kind_of(const std::filesystem::path& path) {
  struct stat st;
  if (!stat_path(path, st)) return FileKind::Missing;
  if (S_ISREG(st.st_mode)) return FileKind::Regular;
  return S_ISDIR(st.st_mode) ? FileKind::Directory : FileKind::Special;
}

namespace {

// What an open regular file holds, up to `max_bytes`: judged by its size first.
Result<std::optional<std::string>> read_bounded(const UniqueFd& fd, std::uint64_t max_bytes) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_io_error());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return std::nullopt;
  return read_at_most(fd.get(), max_bytes, size);
}

}  // namespace

Result<std::optional<std::string>> read_file(const std::filesystem::path& path,
                                             std::uint64_t max_bytes) {
  const UniqueFd fd = ZV_TRY(open_regular_file(path));
  return read_bounded(fd, max_bytes);
}

Result<std::optional<std::string>> read_entry(const ResolvedPath& at,
                                              const std::filesystem::path& shown,
                                              std::uint64_t max_bytes) {
  if (at.name.empty()) return fail(ZevirodevError::IoErrno(EISDIR));
  const UniqueFd fd(::openat(at.folder.fd.get(), at.name.c_str(),
                             O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_io_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_io_error());
  if (S_ISDIR(st.st_mode)) return fail(ZevirodevError::IoErrno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file_error(shown));
  return read_bounded(fd, max_bytes);
}

bool entry_exists(const ResolvedPath& at) {
  if (at.name.empty()) return true;
  struct stat st;
  return ::fstatat(at.folder.fd.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

VoidResult write_file(const ResolvedPath& at, const std::filesystem::path& shown,
                      std::string_view bytes) {
  if (at.name.empty()) return fail(ZevirodevError::IoErrno(EISDIR));
  // Truncated only once it is known to be a regular file: O_TRUNC would act on whatever the
  // name holds, and a FIFO without a reader fails here (ENXIO) instead of waiting for one. A link
  // put at the name since it was resolved is not followed (ELOOP).
  const UniqueFd fd(::openat(at.folder.fd.get(), at.name.c_str(),
                             O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(last_io_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_io_error());
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file_error(shown));
  if (::ftruncate(fd.get(), 0) != 0) return fail(last_io_error());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

VoidResult remove_file(const ResolvedPath& at) {
  // unlink of a folder (or of "." and "..") answers EISDIR.
  if (at.name.empty()) return fail(ZevirodevError::IoErrno(EISDIR));
  if (::unlinkat(at.folder.fd.get(), at.name.c_str(), 0) != 0) return fail(last_io_error());
  return {};
}

Result<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& path) {
  if (has_nul(path)) return fail(nul_path_error());
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return fail(last_io_error());
  std::vector<std::filesystem::path> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(last_io_error());
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back(path / std::string(name));
  }
  return entries;
}

}  // namespace zv::posix_files
