// The steps of writing a tree into the workspace. A restore first checks everything it can
// (tree names, objects, what stands in the workspace at each tree path), so that a failing
// restore changes nothing; only then does it delete and write. Nothing is ever followed through
// a symbolic link or opened as a special file: a link, FIFO, socket or device node standing
// where the tree puts a file or a folder is removed (the entry itself) and replaced.
#pragma once

#include <git2.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error.hpp"
#include "shadow_git/restore_survey.hpp"
#include "shadow_git/tree_builder.hpp"
#include "shadow_git/workspace_walk.hpp"

namespace zv {

// The files of the tree `tree_id`, in listing order. A path with a component that a tree from
// elsewhere may not write (see tree_names.hpp) fails with InvalidOperation "Invalid path in
// tree: <path>" (the first such path). Hold the shared lock.
Result<std::vector<TreeFile>> writable_tree_files(git_repository* repo, const git_oid& tree_id);

// Fails with Git when the blob of a file is missing, except for files the workspace surely holds
// already (their blobs were checked when the stat cache took them in). Hold the shared lock.
VoidResult check_tree_blobs(git_repository* repo, const std::vector<TreeFile>& files,
                            const RestoreSurvey& survey);

// Fails, without changing anything, when something that the restore keeps stands in the way of
// a tree path: a directory where the tree has a file ("Is a directory") or a regular file that
// the survey does not delete where the tree needs a folder ("Not a directory"). Paths the
// survey found holding a regular file fit already.
VoidResult check_workspace_fits(const std::filesystem::path& root,
                                const std::vector<TreeFile>& files, const RestoreSurvey& survey,
                                const std::optional<DirIdentity>& data_dir);

// Removes the regular file at each path below `root`, never through a link; a path that is
// already gone is passed over.
VoidResult delete_workspace_files(const std::filesystem::path& root,
                                  const std::set<std::string>& paths);

// Writes one tree file below `root`, creating its folders (0777 less the umask). An existing
// regular file is truncated in place and keeps its mode; a new one is created 0666 less the
// umask. Nothing is written below the data directory.
VoidResult write_workspace_file(const std::filesystem::path& root, const std::string& path,
                                std::string_view bytes, const std::optional<DirIdentity>& data_dir);

}  // namespace zv
