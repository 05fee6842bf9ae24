// The tree of a merge's index. libgit2's own index write opens every entry's object to check
// it; this one formats each folder itself from the ids the index holds, so that writing the
// merged tree of a large workspace costs its folders, not its files.
#pragma once

#include <git2.h>

#include "error.hpp"

namespace zv {

// Writes the tree of `index`, which holds no conflicts, and returns its id: the same tree
// git_index_write_tree_to writes. Names and modes git would not write as they stand go through
// libgit2's tree builder, which refuses them as its index write does; a folder naming one entry
// twice is left to the index write itself.
Result<git_oid> write_index_tree(git_repository* repo, git_index* index);

}  // namespace zv
