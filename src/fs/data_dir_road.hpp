// The road to the engine's data directory: every entry on disk that resolving the data
// directory's own path passes, taken the way the kernel resolves it ("." dropped, ".." climbing
// from where the path really is, symbolic links followed, at most 40). The engine reaches its
// files by that path each time, so taking any of these away cuts it off its history.
#pragma once

#include <filesystem>
#include <vector>

#include "shadow_git/workspace_walk.hpp"

namespace zv {

// The device and inode of every entry on disk that resolving `path` passes: "/", each folder
// entered (also one climbed out of again by ".."), each link followed, and the last entry. Taking
// any of them away (a link above all) cuts the road to what `path` names. A path the kernel would
// refuse (a link loop, a NUL byte) gives the entries passed before it stopped.
std::vector<DirIdentity> entries_on_path(const std::filesystem::path& path);

}  // namespace zv
