// The stat cache kept across starts: a file of the data directory holding the trusted file
// entries of one workspace, so that an engine started anew reads and hashes only what changed
// while none ran, not the whole workspace.
//
// Only a cache: a file that is missing, cut, corrupt, of another version or made for another
// workspace (another path, or another folder at the same path) is ignored and removed, and the
// engine reads and hashes what it cannot vouch for, as after a first start. An entry is trusted
// after loading exactly as before saving: by its whole stat (device, inode, size, both stamps,
// mode), which any change while no engine ran moves (the change time at least). Folder trees
// are not kept: the first snapshot after a start formats every tree again. An entry whose blob
// the repository does not hold (a data directory put back from an older copy) is dropped.
#pragma once

#include <git2.h>

#include <cstddef>
#include <filesystem>

#include "error.hpp"
#include "shadow_git/stat_cache.hpp"

namespace zv {

// Writes the trusted file entries of `cache`, recorded for the workspace at `workspace`, to
// `file` (mode 0600), whole: under a temporary name in its folder, renamed onto it once on disk.
VoidResult save_stat_cache(StatCache& cache, const std::filesystem::path& workspace,
                           const std::filesystem::path& file);

// Loads the entries `file` holds for the workspace at `workspace` into `cache` when it holds no
// entry yet, keeping those whose blob `odb` holds; a file that cannot be trusted is removed.
// The number of entries loaded.
std::size_t load_stat_cache(StatCache& cache, const std::filesystem::path& workspace, git_odb* odb,
                            const std::filesystem::path& file);

}  // namespace zv
