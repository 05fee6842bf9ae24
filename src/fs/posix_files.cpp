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

namespace {

Result<Replaced> replace_entry(const ResolvedPath& at, const std::filesystem::path& shown,
                               std::string_view bytes,
                               const std::optional<FileIdentity>& expected) {
  if (at.name.empty()) return fail(ZevirodevError::IoErrno(EISDIR));
  const int dir = at.folder.fd.get();
  // The file standing at the name is opened for writing, never created nor truncated: so a
  // file this process may not write, a folder or a link put at the name since it was resolved
  // (ELOOP) fail as a write to them would, and a FIFO without a reader fails (ENXIO) instead of
  // waiting for one.
  const UniqueFd old(
      ::openat(dir, at.name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!old && (errno != ENOENT || expected)) {
    if (errno == ENOENT) return Replaced::Changed;
    return fail(last_io_error());
  }
  struct stat st;
  if (old) {
    if (::fstat(old.get(), &st) != 0) return fail(last_io_error());
    if (!S_ISREG(st.st_mode)) return fail(not_regular_file_error(shown));
    if (expected && !(FileIdentity::of(st) == *expected)) return Replaced::Changed;
    // A rename would part the name from the file's other hard links: all of them see the new
    // bytes, written in place.
    if (st.st_nlink > 1) {
      ZV_TRY(rewrite_in_place(old.get(), bytes));
      return Replaced::Done;
    }
  }
  FileReplacement file =
      ZV_TRY(FileReplacement::begin(dir, at.name, old ? st.st_mode & 07777 : 0666));
  ZV_TRY(write_all(file.fd(), bytes));
  if (old) ZV_TRY(file.keep_owner(st, st.st_mode & 07777));
  return file.commit(expected);
}

}  // namespace

VoidResult write_file(const ResolvedPath& at, const std::filesystem::path& shown,
                      std::string_view bytes) {
  ZV_TRY(replace_entry(at, shown, bytes, std::nullopt));
  return {};
}

Result<Replaced> write_file_if_unchanged(const ResolvedPath& at, const std::filesystem::path& shown,
                                         std::string_view bytes, const FileIdentity& expected) {
  return replace_entry(at, shown, bytes, expected);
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
