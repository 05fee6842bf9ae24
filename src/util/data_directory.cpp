#include "util/data_directory.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "util/directories.hpp"

namespace zv {

namespace {

// Every refusal of the data directory's rules, in one form.
ZevirodevError refusal(std::string_view subject, const std::filesystem::path& path,
                       std::string_view why) {
  return ZevirodevError::Config(
      fmt::format("{} {} {}; --data-dir names another place for the engine's data", subject,
                  path.string(), why));
}

constexpr std::string_view kDataDirectory = "The data directory";
constexpr std::string_view kItsFolder = "The data directory's folder";
constexpr std::string_view kItsFile = "The data directory's file";
constexpr std::string_view kIsLink = "is a symbolic link";
constexpr std::string_view kNotFolder = "is not a folder";

std::string owned_by_another(uid_t owner) {
  return fmt::format("is owned by another user (uid {}; the engine runs as uid {})", owner,
                     ::geteuid());
}
std::string writable_by_others(mode_t mode) {
  return fmt::format("may be written by its group or by others (mode {:04o})", mode & 07777);
}

// Why a folder above the data directory lets another user put something else at the data
// directory's path: anyone who may rename an entry in it can.
std::optional<std::string> movable_by_others(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return owned_by_another(st.st_uid);
  // With the sticky bit only an entry's owner renames it, and the entry on the way is checked
  // in its turn.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return writable_by_others(st.st_mode) + " and has no sticky bit";
  }
  return std::nullopt;
}

// The folder a path names, without a final slash: a final slash would make the opens below
// follow a link at the name.
std::filesystem::path without_final_slash(const std::filesystem::path& path) {
  return path.has_filename() ? path : path.parent_path();
}

// What stands at `path`, opened without reading it (O_PATH); with `follow` false a link is
// opened as itself.
Result<UniqueFd> open_entry(const std::filesystem::path& path, bool follow) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd) return fail(last_io_error());
  return fd;
}

Result<struct stat> stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_io_error());
  return st;
}

// The path of what is open at `fd`, as the kernel tells it; none when it cannot.
std::optional<std::string> kernel_path_of(int fd) {
  std::string real(PATH_MAX, '\0');
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), real.data(), real.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= real.size() || real[0] != '/') return std::nullopt;
  real.resize(static_cast<std::size_t>(n));
  return real;
}

// The path of the folder open at `fd`, every link on the way resolved.
Result<std::filesystem::path> real_path_of(int fd, const std::filesystem::path& path,
                                           const struct stat& opened) {
  std::string real;
  if (auto told = kernel_path_of(fd)) {
    real = std::move(*told);
  } else {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return fail(last_io_error());
    real = resolved;
    std::free(resolved);
  }
  // The name may have been taken by another folder meanwhile: the path must lead to this one.
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || st.st_dev != opened.st_dev || st.st_ino != opened.st_ino) {
    return fail(refusal(kDataDirectory, path, "changed while the engine checked it"));
  }
  return std::filesystem::path(real);
}

// Checks the folder open at `folder` and every folder above it, climbing by "..", which the
// kernel resolves from where the folder really is: the folders of its real path. Each is looked
// at through the descriptor that reached it, so what is checked is what the path passes. A folder
// checked lets no other user move the one below it, so once the climb is done the path stays.
VoidResult check_folders_from(UniqueFd folder, const std::filesystem::path& data_path) {
  struct stat st = ZV_TRY(stat_of(folder.get()));
  for (;;) {
    if (!S_ISDIR(st.st_mode)) return fail(ZevirodevError::IoErrno(ENOTDIR));
    if (auto why = movable_by_others(st)) {
      const std::string where = kernel_path_of(folder.get()).value_or("a folder above it");
      return fail(
          refusal(kDataDirectory, data_path, fmt::format("lies inside {}, which {}", where, *why)));
    }
    UniqueFd up(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) return fail(last_io_error());
    const struct stat above = ZV_TRY(stat_of(up.get()));
    if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) return {};  // "/"
    folder = std::move(up);
    st = above;
  }
}

// Makes the data directory at `dir` when nothing stands there: its missing folders on the way
// first, then the folders it will lie in are checked, so that nothing is made where another user
// could move it. A name already taken is left to the checks that follow, whatever stands there.
VoidResult make_data_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return fail(last_io_error());
  const std::filesystem::path parent = dir.has_parent_path() ? dir.parent_path() : ".";
  ZV_TRY(make_directories(parent));
  ZV_TRY(check_folders_from(ZV_TRY(open_entry(parent, true)), dir));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_io_error());
  return {};
}

}  // namespace

std::optional<std::string> foreign_file_reason(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return std::string(kIsLink);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return owned_by_another(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return writable_by_others(st.st_mode);
  if (st.st_nlink != 1) {
    return fmt::format("has {} names (hard links), not one",
                       static_cast<std::uint64_t>(st.st_nlink));
  }
  return std::nullopt;
}

namespace {

// What stands at `name` in the folder open at `dir`, a link as itself; none when nothing does.
Result<std::optional<struct stat>> entry_at(int dir, std::string_view name) {
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::optional<struct stat>();
  return fail(last_io_error());
}

}  // namespace

VoidResult DataDirectory::refuse_link_at(std::string_view name) const {
  const auto st = ZV_TRY(entry_at(fd.get(), name));
  if (st && S_ISLNK(st->st_mode)) return fail(refusal(kItsFile, path_of(name), kIsLink));
  return {};
}

VoidResult DataDirectory::refuse_foreign_file_at(std::string_view name) const {
  const auto st = ZV_TRY(entry_at(fd.get(), name));
  if (!st) return {};
  if (auto why = foreign_file_reason(*st)) return fail(refusal(kItsFile, path_of(name), *why));
  return {};
}

Result<DataDirectory> open_data_directory(const std::filesystem::path& given,
                                          DataDirOrigin origin) {
  const std::filesystem::path path = without_final_slash(given);
  // Made before it is looked at, so that what is checked below is what the engine then uses:
  // mkdir never follows a link at the name, and what the name holds after it is opened as it
  // stands, without following a link, and checked.
  ZV_TRY(make_data_directory(path));
  UniqueFd fd = ZV_TRY(open_entry(path, origin == DataDirOrigin::Named));
  const struct stat st = ZV_TRY(stat_of(fd.get()));
  if (S_ISLNK(st.st_mode)) return fail(refusal(kDataDirectory, path, kIsLink));
  if (!S_ISDIR(st.st_mode)) return fail(refusal(kDataDirectory, path, kNotFolder));
  // Whoever owns the folder, or may write it, decides what the engine finds there: a folder of
  // another user, or one others may write, is not taken.
  if (st.st_uid != ::geteuid())
    return fail(refusal(kDataDirectory, path, owned_by_another(st.st_uid)));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(refusal(kDataDirectory, path, writable_by_others(st.st_mode)));
  }
  UniqueFd above(::openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!above) return fail(last_io_error());
  ZV_TRY(check_folders_from(std::move(above), path));
  std::filesystem::path real = ZV_TRY(real_path_of(fd.get(), path, st));
  return DataDirectory{std::move(fd), std::move(real), origin};
}

VoidResult ensure_data_folder(const std::filesystem::path& given) {
  const std::filesystem::path folder = without_final_slash(given);
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return fail(last_io_error());
    ZV_TRY(make_directories(folder));
  }
  const UniqueFd fd = ZV_TRY(open_entry(folder, false));
  const struct stat st = ZV_TRY(stat_of(fd.get()));
  if (S_ISLNK(st.st_mode)) return fail(refusal(kItsFolder, folder, kIsLink));
  if (!S_ISDIR(st.st_mode)) return fail(refusal(kItsFolder, folder, kNotFolder));
  return {};
}

}  // namespace zv
