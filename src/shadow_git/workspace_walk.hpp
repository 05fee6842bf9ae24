// The pieces of the workspace walks of snapshots and restores: folders listed in the order the
// operating system returns their entries, symbolic links below the root never followed, and
// unreadable entries skipped silently.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/unique_fd.hpp"

namespace zv {

// The identity of a directory on disk, to recognise it whatever path leads to it.
struct DirIdentity {
  dev_t dev;
  ino_t ino;
  static DirIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
  bool operator==(const DirIdentity&) const = default;
};

std::optional<DirIdentity> dir_identity(const std::filesystem::path& path);

struct WalkRules {
  // True for an entry name that is to be left out (with its whole subtree).
  std::function<bool(std::string_view name)> ignore_name;
  // A directory left out with its subtree wherever it appears (the engine's own data).
  std::optional<DirIdentity> skip_dir;
};

// One entry of a listed directory with its own (not followed) stat.
struct FolderEntry {
  std::string name;
  struct stat st;
};

// An open directory of the walk; owns its descriptor.
class WalkDir {
 public:
  // The workspace root, followed when it is a link.
  static std::optional<WalkDir> open_root(const std::filesystem::path& root);
  // A directory inside this one, never through a link.
  std::optional<WalkDir> open_child(const char* name) const;
  int fd() const { return ::dirfd(dir_.get()); }
  // Every entry the walk uses, in the order the operating system returns them: no "." or "..",
  // no name that is not valid UTF-8, no ignored name, not the skipped directory, and no entry
  // that vanished before its stat.
  std::vector<FolderEntry> list(const WalkRules& rules);

 private:
  struct Closer {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
  };
  explicit WalkDir(DIR* dir) : dir_(dir) {}
  static std::optional<WalkDir> adopt(int fd);
  std::unique_ptr<DIR, Closer> dir_;
};

// Whether a snapshot could open `name` in `dirfd` to read it (a regular file, opened without
// following a link and without blocking on a FIFO): the test of what a snapshot can hold, so
// that a restore keeps what a snapshot could not read.
bool can_open_for_reading(int dirfd, const char* name);

// A regular file opened the way a snapshot opens it, with its stat once open.
struct OpenedFile {
  UniqueFd fd;
  struct stat st;
};
std::optional<OpenedFile> open_listed_file(int dirfd, const char* name);

// Whether `bytes_read` bytes read from `fd` are surely the bytes of the stat `listed` the walk
// listed: the descriptor's stat after the last read equals it (device, inode, size, both stamps
// and mode) and it holds exactly `bytes_read` bytes. If so, the type of the file system holding
// the file (`f_type` of statfs).
std::optional<long> steady_file_system(int fd, const struct stat& listed, std::uint64_t bytes_read);

// The bytes of an opened file the walk listed with the stat `listed`, read to its end, and
// whether they are surely the bytes of that stat (steady_file_system). Never more than
// `limit` + 1 bytes are read: more than `limit` bytes means the file is too large to be held.
struct SteadyRead {
  std::string bytes;
  bool steady = false;
  long file_system_type = 0;
};
std::optional<SteadyRead> read_listed_file(const OpenedFile& file, const struct stat& listed,
                                           std::size_t limit);

// Nanoseconds of a stamp.
inline std::int64_t stamp_ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace zv
