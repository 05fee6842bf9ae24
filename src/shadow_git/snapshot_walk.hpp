// The snapshot's walk of the workspace: writes the tree of every regular file below the root,
// reading and hashing only the files the stat cache cannot vouch for and formatting only the
// folders whose entries changed.
#pragma once

#include <git2.h>

#include <filesystem>
#include <string>

#include "error.hpp"
#include "shadow_git/stat_cache.hpp"
#include "shadow_git/workspace_walk.hpp"

namespace zv {

// The id of the tree of the workspace at `root` (40 lower-case hex digits). The caller holds the
// repository lock exclusively; the cache is taken for the whole walk and replaced by what this
// walk saw, unless the walk fails.
Result<std::string> write_workspace_tree(git_repository* repo, const std::filesystem::path& root,
                                         const WalkRules& rules, StatCache& cache);

}  // namespace zv
