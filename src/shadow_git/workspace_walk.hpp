// The workspace walk shared by snapshots and restores: root first, entries in the order the
// operating system returns them, symbolic links below the root never followed, unreadable
// entries skipped silently, and only regular files reported.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// The identity of a directory on disk, to recognise it whatever path leads to it.
struct DirIdentity {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirIdentity&) const = default;
};

std::optional<DirIdentity> dir_identity(const std::filesystem::path& path);

struct WalkRules {
  // True for an entry name that is to be left out (with its whole subtree).
  std::function<bool(std::string_view name)> ignore_name;
  // A directory left out with its subtree wherever it appears (the engine's own data).
  std::optional<DirIdentity> skip_dir;
};

// Calls `visit(relative path, dirfd, name)` for every regular file below `root`. Names that are
// not valid UTF-8 are left out with their subtrees, so no file is ever reported under a path
// other than its own. `dirfd` is the open directory holding the file, valid during the call.
void walk_workspace(
    const std::filesystem::path& root, const WalkRules& rules,
    const std::function<void(const std::string& relative, int dirfd, const char* name)>& visit);

// Reads the whole regular file `name` in `dirfd` without following a link and without blocking
// on a FIFO; none when it cannot be opened or read, or is not a regular file.
std::optional<std::string> read_regular_file(int dirfd, const char* name);

// Whether `read_regular_file` could open `name` in `dirfd`: the test of what a snapshot can
// hold, so that a restore keeps what a snapshot could not read.
bool can_open_for_reading(int dirfd, const char* name);

}  // namespace zv
