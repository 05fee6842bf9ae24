#include "util/data_directory.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// The folder a path names, without a final slash: a final slash would make the opens below
// follow a link at the name.
std::filesystem::path without_final_slash(const std::filesystem::path& path) {
  return path.has_filename() ? path : path.parent_path();
}

// mkdir, with the missing folders on the way made first; a name already taken is left to the
// checks that follow, whatever stands there.
VoidResult make_folder(const std::filesystem::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT || !dir.has_parent_path()) return fail(last_io_error());
  ZV_TRY(make_directories(dir.parent_path()));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(last_io_error());
  return {};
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

// The path of the folder open at `fd`, every link on the way resolved.
Result<std::filesystem::path> real_path_of(int fd, const std::filesystem::path& path,
                                           const struct stat& opened) {
  std::string real(PATH_MAX, '\0');
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), real.data(), real.size());
  if (n > 0 && static_cast<std::size_t>(n) < real.size() && real[0] == '/') {
    real.resize(static_cast<std::size_t>(n));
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

}  // namespace

VoidResult DataDirectory::refuse_link_at(std::string_view name) const {
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(last_io_error());
  }
  if (S_ISLNK(st.st_mode)) return fail(refusal(kItsFile, real_path / entry, kIsLink));
  return {};
}

Result<DataDirectory> open_data_directory(const std::filesystem::path& given,
                                          DataDirOrigin origin) {
  const std::filesystem::path path = without_final_slash(given);
  // Made before it is looked at, so that what is checked below is what the engine then uses:
  // mkdir never follows a link at the name, and what the name holds after it is opened as it
  // stands, without following a link, and checked.
  ZV_TRY(make_folder(path, 0700));
  UniqueFd fd = ZV_TRY(open_entry(path, origin == DataDirOrigin::Named));
  const struct stat st = ZV_TRY(stat_of(fd.get()));
  if (S_ISLNK(st.st_mode)) return fail(refusal(kDataDirectory, path, kIsLink));
  if (!S_ISDIR(st.st_mode)) return fail(refusal(kDataDirectory, path, kNotFolder));
  // Whoever owns the folder, or may write it, decides what the engine finds there: a folder of
  // another user, or one others may write, is not taken.
  const uid_t user = ::geteuid();
  if (st.st_uid != user) {
    return fail(refusal(kDataDirectory, path,
                        fmt::format("is owned by another user (uid {}; the engine runs as uid {})",
                                    st.st_uid, user)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(refusal(
        kDataDirectory, path,
        fmt::format("may be written by its group or by others (mode {:04o})", st.st_mode & 07777)));
  }
  std::filesystem::path real = ZV_TRY(real_path_of(fd.get(), path, st));
  return DataDirectory{std::move(fd), std::move(real)};
}

VoidResult ensure_data_folder(const std::filesystem::path& given) {
  const std::filesystem::path folder = without_final_slash(given);
  ZV_TRY(make_folder(folder, 0777));
  const UniqueFd fd = ZV_TRY(open_entry(folder, false));
  const struct stat st = ZV_TRY(stat_of(fd.get()));
  if (S_ISLNK(st.st_mode)) return fail(refusal(kItsFolder, folder, kIsLink));
  if (!S_ISDIR(st.st_mode)) return fail(refusal(kItsFolder, folder, kNotFolder));
  return {};
}

}  // namespace zv
