#include "shadow_git/workspace_restore.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shadow_git/tree_names.hpp"
#include "util/file_attributes.hpp"
#include "util/file_replacement.hpp"
#include "util/open_files.hpp"

namespace zv {
namespace {

std::vector<std::string> split_tree_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = path.find('/', pos);
    parts.push_back(path.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return parts;
}

// What stands at one name of a directory, seen without following a link.
enum class Entry { Missing, Directory, Regular, Replaceable };

Result<Entry> entry_at(int dirfd, const char* name, struct stat& st) {
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Entry::Missing;
    return fail(last_io_error());
  }
  if (S_ISDIR(st.st_mode)) return Entry::Directory;
  if (S_ISREG(st.st_mode)) return Entry::Regular;
  return Entry::Replaceable;  // a link, FIFO, socket or device node
}

UniqueFd open_dir_nofollow(int dirfd, const char* name) {
  return UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The workspace root, followed when it is a link (as the walk does).
UniqueFd open_root(const std::filesystem::path& root) {
  return UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool is_data_dir(const struct stat& st, const std::optional<DirIdentity>& data_dir) {
  return data_dir && *data_dir == DirIdentity::of(st);
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// The check of one tree path; see check_workspace_fits.
VoidResult check_path_fits(int root_fd, const std::string& path,
                           const std::set<std::string>& deleted,
                           const std::optional<DirIdentity>& data_dir) {
  const auto parts = split_tree_path(path);
  UniqueFd owned;
  int dir = root_fd;
  struct stat st;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    switch (ZV_TRY(entry_at(dir, parts[i].c_str(), st))) {
      case Entry::Missing:
      case Entry::Replaceable:
        return {};  // everything from here on is made by the restore
      case Entry::Regular:
        if (deleted.contains(joined(parts, i + 1))) return {};
        return fail(ZevirodevError::IoErrno(ENOTDIR));
      case Entry::Directory:
        if (is_data_dir(st, data_dir)) return {};  // never written
        owned = open_dir_nofollow(dir, parts[i].c_str());
        if (!owned) return fail(last_io_error());
        dir = owned.get();
        break;
    }
  }
  if (ZV_TRY(entry_at(dir, parts.back().c_str(), st)) == Entry::Directory) {
    return fail(ZevirodevError::IoErrno(EISDIR));
  }
  return {};
}

// Removes a link or special file standing at `name`, so a real file or folder can take its place.
VoidResult remove_entry(int dirfd, const char* name) {
  if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return fail(last_io_error());
  return {};
}

// What a file owned by `owner` with the permission bits `mode` is to this process.
Written written_for(uid_t owner, mode_t mode) {
  if (::geteuid() == 0) return Written::Readable;
  const bool readable = owner == ::geteuid() && (mode & S_IRUSR) != 0;
  return readable ? Written::Readable : Written::Unreadable;
}

// Puts a new file at `name` in `dir`, written aside by `fill` and replacing what stands there
// (a link or special file, or nothing) only once it is whole: 0666 less the umask.
Result<Written> create_file(int dir, const char* name,
                            const std::function<VoidResult(int fd)>& fill) {
  FileReplacement file = ZV_TRY(FileReplacement::begin(dir, name));
  ZV_TRY(fill(file.fd()));
  ZV_TRY(file.commit());
  if (::geteuid() == 0) return Written::Readable;
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return fail(last_io_error());
  return written_for(st.st_uid, st.st_mode & 07777);
}

// The regular file standing at `name` in `dir`, rewritten in place with `bytes`.
Result<Written> rewrite_file(int dir, const char* name, std::string_view bytes) {
  const UniqueFd fd(::openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(last_io_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_io_error());
  if (!S_ISREG(st.st_mode)) return fail(ZevirodevError::IoErrno(EINVAL));  // put there meanwhile
  ZV_TRY(rewrite_in_place(fd.get(), bytes));
  return written_for(st.st_uid, st.st_mode & 07777);
}

// The same with what `fill(fd)` writes, held in memory (nothing is written aside on disk).
Result<Written> rewrite_file(int dir, const char* name,
                             const std::function<VoidResult(int fd)>& fill) {
  std::string bytes;
  {
    const UniqueFd memory(::memfd_create("ostrel-rewrite", MFD_CLOEXEC));
    if (!memory) return fail(last_io_error());
    ZV_TRY(fill(memory.get()));
    if (::lseek(memory.get(), 0, SEEK_SET) != 0) return fail(last_io_error());
    bytes = ZV_TRY(read_to_end(memory.get()));
  }
  return rewrite_file(dir, name, bytes);
}

}  // namespace

Result<std::vector<TreeFile>> writable_tree_files(git_repository* repo, const git_oid& tree_id) {
  std::vector<TreeFile> files = ZV_TRY(list_tree_blobs(repo, tree_id));
  // Trees can come from other environments; a name that could step out of the workspace or
  // stand for its repository folder refuses the whole tree.
  for (const auto& file : files) {
    if (!is_writable_tree_path(file.path)) {
      return fail(ZevirodevError::InvalidOperation("Invalid path in tree: " + file.path));
    }
  }
  return files;
}

VoidResult check_workspace_fits(const std::filesystem::path& root,
                                const std::vector<TreeFile>& files, const RestoreSurvey& survey,
                                const std::optional<DirIdentity>& data_dir) {
  UniqueFd root_fd;
  for (const auto& file : files) {
    if (survey.present.contains(file.path)) continue;
    if (!root_fd) {
      root_fd = open_root(root);
      if (!root_fd) {
        if (errno == ENOENT) return {};  // created by the first write
        return fail(last_io_error());
      }
    }
    ZV_TRY(check_path_fits(root_fd.get(), file.path, survey.deleted, data_dir));
  }
  return {};
}

namespace {

// The space the regular file at the tree path `path` gives back when it goes: none when another
// hard link keeps it, or when it is not (or no longer) there.
std::uint64_t freed_by(int root_fd, const std::string& path) {
  struct stat st;
  if (::fstatat(root_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_nlink != 1) {
    return 0;
  }
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

}  // namespace

VoidResult check_workspace_room(const std::filesystem::path& root,
                                const std::vector<PlannedWrite>& writes,
                                const std::set<std::string>& deleted) {
  if (writes.empty()) return {};
  const UniqueFd root_fd = open_root(root);
  struct statvfs fs;
  // A workspace not made yet, or a file system that cannot tell, is not judged here; the writes
  // themselves still leave every file whole.
  if (!root_fd || ::fstatvfs(root_fd.get(), &fs) != 0 || fs.f_frsize == 0) return {};
  const std::uint64_t block = fs.f_frsize;
  const auto blocks_of = [&](std::uint64_t bytes) { return (bytes + block - 1) / block * block; };
  const std::uint64_t room = static_cast<std::uint64_t>(fs.f_bavail) * block;
  // A write to a name without a file takes an inode for good; one more is taken while a
  // replacement stands aside.
  const auto added = static_cast<std::uint64_t>(
      std::count_if(writes.begin(), writes.end(), [](const auto& w) { return !w.replaces; }));
  if (fs.f_files != 0 && added + 1 > fs.f_favail + deleted.size()) {
    return fail(ZevirodevError::IoErrno(ENOSPC));
  }
  std::uint64_t needed = 0;
  for (const auto& write : writes) needed += blocks_of(write.size);
  if (needed <= room) return {};
  // Short of room at a glance: the same count in the order of the steps, with what the deleted
  // and the replaced files give back.
  std::uint64_t left = room;
  for (const auto& path : deleted) left += freed_by(root_fd.get(), path);
  for (const auto& write : writes) {
    const std::uint64_t size = blocks_of(write.size);
    if (size > left) return fail(ZevirodevError::IoErrno(ENOSPC));
    left -= size;
    if (write.replaces) left += freed_by(root_fd.get(), write.file->path);
  }
  return {};
}

std::size_t FolderChain::keep_common(const std::vector<std::string>& parts) {
  std::size_t kept = 0;
  while (kept < links_.size() && kept + 1 < parts.size() && links_[kept].name == parts[kept]) {
    ++kept;
  }
  links_.resize(kept);
  return kept;
}

void FolderChain::push(std::string name, UniqueFd fd, bool skipped) {
  links_.push_back(Link{std::move(name), std::move(fd), skipped, std::nullopt});
}

bool FolderChain::top_hands_down_acl(int root) {
  std::optional<bool>& known = links_.empty() ? root_acl_ : links_.back().acl;
  if (!known) known = hands_down_acl(top(root));
  return *known;
}

bool FolderChain::top_keeps_its_names(int root) {
  std::optional<bool>& known = links_.empty() ? root_keeps_names_ : links_.back().keeps_names;
  if (!known) known = folder_keeps_its_names(top(root));
  return *known;
}

Result<bool> delete_workspace_files(const std::filesystem::path& root,
                                    const std::set<std::string>& paths) {
  const UniqueFd root_fd = open_root(root);
  if (!root_fd) return paths.empty();
  FolderChain folders;
  bool all_reached = true;
  for (const auto& path : paths) {
    const auto parts = split_tree_path(path);
    std::size_t i = folders.keep_common(parts);
    for (; i + 1 < parts.size(); ++i) {
      UniqueFd sub = open_dir_nofollow(folders.top(root_fd.get()), parts[i].c_str());
      if (!sub) break;
      folders.push(parts[i], std::move(sub), false);
    }
    if (i + 1 < parts.size()) {
      all_reached = false;  // moved away since the walk
      continue;
    }
    if (::unlinkat(folders.top(root_fd.get()), parts.back().c_str(), 0) != 0 && errno != ENOENT) {
      return fail(last_io_error());
    }
  }
  return all_reached;
}

VoidResult WorkspaceWriter::open_root() {
  root_fd_ = zv::open_root(root_);
  if (!root_fd_ && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    if (ec) return fail(ZevirodevError::IoErrno(ec.value()));
    root_fd_ = zv::open_root(root_);
  }
  if (!root_fd_) return fail(last_io_error());
  return {};
}

Result<Written> WorkspaceWriter::write(const std::string& path,
                                       const std::function<VoidResult(int fd)>& fill) {
  if (!root_fd_) ZV_TRY(open_root());
  const auto parts = split_tree_path(path);
  std::size_t i = folders_.keep_common(parts);
  if (folders_.skipped()) return Written::Skipped;
  struct stat st;
  for (; i + 1 < parts.size(); ++i) {
    const int dir = folders_.top(root_fd_.get());
    const char* name = parts[i].c_str();
    switch (ZV_TRY(entry_at(dir, name, st))) {
      case Entry::Regular:
        return fail(ZevirodevError::IoErrno(ENOTDIR));
      case Entry::Replaceable:
        ZV_TRY(remove_entry(dir, name));
        [[fallthrough]];
      case Entry::Missing:
        if (::mkdirat(dir, name, 0777) != 0 && errno != EEXIST) return fail(last_io_error());
        break;
      case Entry::Directory:
        break;
    }
    UniqueFd sub = open_dir_nofollow(dir, name);
    if (!sub) return fail(last_io_error());
    const bool data = ::fstat(sub.get(), &st) == 0 && is_data_dir(st, data_dir_);
    folders_.push(parts[i], std::move(sub), data);
    if (data) return Written::Skipped;
  }

  const int dir = folders_.top(root_fd_.get());
  const char* name = parts.back().c_str();
  switch (ZV_TRY(entry_at(dir, name, st))) {
    case Entry::Directory:
    case Entry::Missing:
    case Entry::Replaceable:  // the link or special file itself is replaced
      return create_file(dir, name, fill);
    case Entry::Regular:
      // A new file takes the old one's place, so that the name holds the old bytes or the new
      // ones whatever happens meanwhile. A file this process may not write stays as it is.
      if (::faccessat(dir, name, W_OK, AT_EACCESS) != 0) return fail(last_io_error());
      return replace_file(dir, name, st, fill);
  }
  return fail(ZevirodevError::IoErrno(EINVAL));
}

Result<Written> WorkspaceWriter::replace_file(int dir, const char* name, const struct stat& st,
                                              const std::function<VoidResult(int fd)>& fill) {
  // A new file that could not get the old one's owner and group, or a folder that lets no entry
  // be renamed: the old file is rewritten in place.
  if (!may_give_owner(st) || folders_.top_keeps_its_names(root_fd_.get())) {
    return rewrite_file(dir, name, fill);
  }
  // The old file is opened only for its attributes (never waiting: a FIFO may have been put at
  // the name meanwhile); those of one this process may not read cannot be told.
  const UniqueFd old(
      ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!old && errno != EACCES) return fail(last_io_error());
  const FileAttributes attributes =
      old ? ZV_TRY(FileAttributes::of(old.get())) : FileAttributes::unknown();
  const mode_t mode = st.st_mode & 07777;
  std::string bytes;
  {
    FileReplacement file = ZV_TRY(FileReplacement::begin(dir, name, mode));
    ZV_TRY(fill(file.fd()));
    const bool folder_acl =
        !attributes.has_access_acl() && folders_.top_hands_down_acl(root_fd_.get());
    const FileReplacement::Kept kept = ZV_TRY(file.keep(st, attributes, mode, folder_acl));
    if (kept.whole()) {
      ZV_TRY(file.commit());
      return written_for(kept.owner, mode);
    }
    // A new file cannot hold all the old one has (a label this process may not set, an owner
    // the kernel would not give after all): the bytes written aside are read back, and the file
    // aside goes before the old one is rewritten in place.
    if (::lseek(file.fd(), 0, SEEK_SET) != 0) return fail(last_io_error());
    bytes = ZV_TRY(read_to_end(file.fd()));
  }
  return rewrite_file(dir, name, bytes);
}

}  // namespace zv
