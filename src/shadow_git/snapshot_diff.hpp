// Comparing two snapshot trees file by file, with the unified diff text of each changed file.
// The text format: "---"/"+++" header lines with the plain names, hunk headers "@@ -R +R @@",
// three lines of context and the "\ No newline at end of file" marker. The change-set diff of
// file mutations is a different format with its own printer.
#pragma once

#include <git2.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "shadow_git/git_handles.hpp"
#include "shadow_git/shadow_repository.hpp"

namespace zv {

struct SnapshotDiff {
  std::string from;  // the ids exactly as passed in
  std::string to;
  std::vector<std::string> added;            // files in `to` only
  std::vector<std::string> modified;         // files in both with different blob ids
  std::vector<std::string> deleted;          // files in `from` only
  std::map<std::string, std::string> diffs;  // one text per path of the three lists
};

// The diff from `old_text` to `new_text` (lines split after each "\n"), or "" when they hold the
// same lines. The names are written as given ("/dev/null" for a missing side).
std::string snapshot_unified_diff(std::string_view old_text, std::string_view new_text,
                                  std::string_view old_name, std::string_view new_name);

// The paths that differ between the trees `from` and `to` (tree ids as text), with no file
// content read: entries are compared by blob id only, so a mode change alone is no modification,
// and there is no rename detection. Each list comes out in byte order of the paths.
struct TreePathChanges {
  std::vector<std::string> added;     // files in `to` only
  std::vector<std::string> modified;  // files in both with different blob ids
  std::vector<std::string> deleted;   // files in `from` only
};
Result<TreePathChanges> compare_tree_paths(const ShadowRepository& repo, const std::string& from,
                                           const std::string& to);

// Compares the trees `from` and `to` (tree ids as text) as compare_tree_paths does, with the
// unified diff of every changed file.
Result<SnapshotDiff> diff_snapshot_trees(const ShadowRepository& repo, const std::string& from,
                                         const std::string& to);

// The tree `id`; a Git error when it is missing or not a tree.
Result<git::TreePtr> lookup_tree(git_repository* repo, const git_oid& id);

// The id of the entry at `path` inside `tree`; a Git error when there is none.
Result<git_oid> entry_id_at(const git_tree* tree, const std::string& path);

// The bytes of the blob `id`; a Git error when it is missing or not a blob.
Result<std::string> read_blob(git_repository* repo, const git_oid& id);

// The bytes of the blob at `path` inside `tree`; Git errors for a missing entry or a non-blob.
Result<std::string> read_blob_at_path(git_repository* repo, const git_tree* tree,
                                      const std::string& path);

// The paths of every file in the tree `id`, in byte order.
Result<std::set<std::string>> tree_file_set(const ShadowRepository& repo, const git_oid& id);

}  // namespace zv
