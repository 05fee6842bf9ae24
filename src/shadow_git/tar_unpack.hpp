// Unpacks tar archives received from elsewhere (snapshot archives into the workspace, unified
// bundles into a private directory) so that no entry can reach outside the destination:
//   - entry paths lose a leading "/" and every "." component; a ".." component, or a path with
//     nothing left, skips the entry;
//   - missing parent directories are created one at a time (0777 before the umask), and the
//     canonical parent must lie inside the canonical destination before each is created and
//     for the entry itself, so no symbolic link can lead an entry outside;
//   - files are created anew (an existing file or link is removed first, never followed) with the
//     header's permission bits and modification time (time 0 set as 1 s); owners and extended
//     attributes are never applied;
//   - symbolic links whose target is absolute or climbs out of the destination are skipped;
//     hard links must name an existing non-directory inside the destination;
//   - directory entries are applied after the last entry, deepest first; an existing directory
//     is kept (never followed through a link) and gets the header's permission bits.
// The first failure stops the unpack with an Io error naming the entry and the destination;
// what was written before it stays.
#pragma once

#include <filesystem>
#include <optional>

#include "error.hpp"
#include "shadow_git/workspace_walk.hpp"

namespace zv {

struct UnpackOptions {
  // The destination is the workspace: entries, link targets and hard-link sources with a
  // component that names the repository folder (".git" in any of its aliases), or that lead
  // into `data_dir`, are skipped, lexically and after links are resolved.
  bool workspace = false;
  std::optional<DirIdentity> data_dir;
};

// Gunzips `archive` (which must be gzip data) and unpacks the tar stream into `destination`,
// which is created with its parents when it does not exist.
VoidResult unpack_tar_gz(const std::filesystem::path& archive,
                         const std::filesystem::path& destination, const UnpackOptions& options);

}  // namespace zv
