// Whether a tree is exactly the one a snapshot walk writes for a workspace that holds just the
// tree's files, so that a restore of it can tell the tree of the workspace it leaves without
// walking the workspace again. Reads tree objects only, never a blob.
#pragma once

#include <git2.h>

#include "error.hpp"
#include "shadow_git/workspace_walk.hpp"

namespace zv {

// True when every entry of the tree `tree_id`, at every depth, is a file (mode 100644) or a
// folder (40000) with at least one file below it; every name is one the walk keeps (valid UTF-8,
// not ignored by `rules`) and one the walk's tree writer formats itself; and every tree object
// is stored byte for byte as that writer formats its entries. Hold the shared lock.
Result<bool> is_walk_shaped_tree(git_repository* repo, const git_oid& tree_id,
                                 const WalkRules& rules);

}  // namespace zv
