// Where a path that is about to be changed lands on disk, judged the way the kernel resolves it:
// "." dropped, ".." climbing from where the path really is, symbolic links followed (at most 40),
// and the components that do not exist yet taken as the folders a write or a mkdir would make of
// them. A path the kernel would refuse (a link loop, a NUL byte) lands nowhere.
#pragma once

#include <filesystem>
#include <vector>

#include "shadow_git/workspace_walk.hpp"

namespace zv {

// True when `path` lands on the directory `dir` or anywhere below it. With `follow_last` false
// a link as the last component is judged as the entry itself (what unlink removes), not where
// it points.
bool lands_in_dir(const std::filesystem::path& path, const DirIdentity& dir, bool follow_last);

// The device and inode of every entry on disk that resolving `path` passes: "/", each folder
// entered (also one climbed out of again by ".."), each link followed, and the last entry. Taking
// any of them away (a link above all) cuts the road to what `path` names.
std::vector<DirIdentity> entries_on_path(const std::filesystem::path& path);

}  // namespace zv
