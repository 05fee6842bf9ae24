#include "fs/posix_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "util/file_attributes.hpp"
#include "util/open_files.hpp"

namespace zv::posix_files {

namespace {

// How far past its reported size an old text is read: one read buffer of read_at_most, so that a
// file that grew a little since it was opened is still read whole.
constexpr std::uint64_t kPastReportedSize = 65536;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entry opened for reading, never waiting, regular files only; with its stat when opened.
Result<UniqueFd> open_to_read(At at, const std::filesystem::path& shown, LastLink link,
                              struct stat& st) {
  const int nofollow = link == LastLink::Refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::openat(at.dir, at.name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | nofollow));
  if (!fd) return fail(last_io_error());
  if (::fstat(fd.get(), &st) != 0) return fail(last_io_error());
  if (S_ISDIR(st.st_mode)) return fail(ZevirodevError::IoErrno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file_error(shown));
  return fd;
}

}  // namespace

At::At(const ResolvedPath& entry)
    : dir(entry.folder.fd.get()), name(entry.name.empty() ? "." : entry.name.c_str()) {}

At::At(const LookPath& path) : dir(path.dir_fd()), name(path.rest.c_str()) {}

FileKind kind_of(At at) {
  struct stat st;
  if (::fstatat(at.dir, at.name, &st, 0) != 0) return FileKind::Missing;
  if (S_ISREG(st.st_mode)) return FileKind::Regular;
  return S_ISDIR(st.st_mode) ? FileKind::Directory : FileKind::Special;
}

Result<std::optional<std::string>> read_entry(At at, const std::filesystem::path& shown,
                                              std::uint64_t max_bytes, LastLink link) {
  struct stat st;
  const UniqueFd fd = ZV_TRY(open_to_read(at, shown, link, st));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return std::nullopt;
  return read_at_most(fd.get(), max_bytes, size);
}

Result<OldText> read_old_text(At at, const std::filesystem::path& shown, std::uint64_t max_bytes,
                              LastLink link) {
  struct stat st;
  const UniqueFd fd = ZV_TRY(open_to_read(at, shown, link, st));
  OldText old{std::nullopt, FileIdentity::of(st)};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return old;
  old.bytes = ZV_TRY(read_at_most(fd.get(), std::min(max_bytes, size + kPastReportedSize), size));
  if (!old.bytes) {
    // A regular file gives more than its size only by growing, which moves its stat; one whose
    // stat stays as it was while it gives more (a /proc file) is as large as it reads.
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) return fail(last_io_error());
    old.changed_while_read = !(FileIdentity::of(now) == old.file);
  }
  return old;
}

bool entry_exists(const ResolvedPath& at) {
  if (at.name.empty()) return true;
  struct stat st;
  return ::fstatat(at.folder.fd.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// Whether a new file can take the place of the file `st` at `name` in `dir` with all it has: its
// owner and group can be given, the folder lets its entries be renamed, and this process may read
// the file (the attributes of one it may not read cannot be told).
bool replaceable(int dir, const char* name, const struct stat& st) {
  return may_give_owner(st) && ::faccessat(dir, name, R_OK, AT_EACCESS) == 0 &&
         !folder_keeps_its_names(dir);
}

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
    // bytes, written in place. So does a file that a new one could not replace with all it has.
    if (st.st_nlink > 1 || !replaceable(dir, at.name.c_str(), st)) {
      ZV_TRY(rewrite_in_place(old.get(), bytes));
      return Replaced::Done;
    }
  }
  if (!old) {
    FileReplacement file = ZV_TRY(FileReplacement::begin(dir, at.name));
    ZV_TRY(write_all(file.fd(), bytes));
    return file.commit();
  }
  const FileAttributes attributes = ZV_TRY(FileAttributes::of(old.get()));
  {
    FileReplacement file = ZV_TRY(FileReplacement::begin(dir, at.name, st.st_mode & 07777));
    ZV_TRY(write_all(file.fd(), bytes));
    const bool folder_acl = !attributes.has_access_acl() && hands_down_acl(dir);
    if (ZV_TRY(file.keep(st, attributes, st.st_mode & 07777, folder_acl)).whole()) {
      return file.commit(expected);
    }
  }
  // A new file cannot hold all the old one has (a label this process may not set, an owner the
  // kernel would not give after all): the old file is rewritten in place instead, while it is
  // still the one read and stands at the name.
  if (expected) {
    struct stat now;
    if (::fstat(old.get(), &now) != 0) return fail(last_io_error());
    if (!(FileIdentity::of(now) == *expected)) return Replaced::Changed;
    if (::fstatat(dir, at.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Replaced::Changed;
      return fail(last_io_error());
    }
    if (!(FileIdentity::of(now) == *expected)) return Replaced::Changed;
  }
  ZV_TRY(rewrite_in_place(old.get(), bytes));
  return Replaced::Done;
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

Result<std::vector<ListedEntry>> list_dir(At at, const std::filesystem::path& shown) {
  const int fd = ::openat(at.dir, at.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_io_error());
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const auto error = last_io_error();
    ::close(fd);
    return fail(error);
  }
  std::vector<ListedEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(last_io_error());
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // The listing tells most types; a link is followed, as the path joined to it would be.
    bool is_directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_directory =
          ::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(ListedEntry{shown / std::string(name), is_directory});
  }
  return entries;
}

}  // namespace zv::posix_files
