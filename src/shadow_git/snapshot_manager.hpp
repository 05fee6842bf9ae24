// Turns the workspace into a git tree of the shadow repository and back, and reads trees
// without touching the workspace. A snapshot is the tree alone; rows and references belong to
// the callers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.hpp"
#include "shadow_git/restore_survey.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/stat_cache.hpp"
#include "shadow_git/workspace_walk.hpp"

namespace zv {

class SnapshotManager {
 public:
  // `data_dir` is the engine's data directory (by its real path): when it lies inside the
  // workspace under a name that is not ignored, snapshots must still never capture (nor restores
  // overwrite) the live database and repository files. `data_dir_as_named` is the path the
  // engine was given for it (the same when empty), which a later start takes again.
  SnapshotManager(ShadowRepository repo, std::filesystem::path workspace,
                  std::filesystem::path data_dir = {},
                  std::filesystem::path data_dir_as_named = {});

  // True when a component of `path` below the workspace equals an ignored name.
  bool should_ignore(const std::filesystem::path& path) const;

  // The id of the tree of the current workspace (40 lower-case hex digits).
  Result<std::string> create_snapshot() const;
  // Makes the workspace's files match the tree: deletes files it lacks, writes each of its files
  // that does not already hold the tree's bytes.
  VoidResult restore_snapshot(std::string_view tree_id) const;
  // The same restore, then the id of the tree of the workspace it leaves (as `create_snapshot`
  // would give it). When the workspace is left holding exactly the tree's files, the tree itself
  // is that tree, and the workspace is not walked again.
  Result<std::string> restore_and_snapshot(std::string_view tree_id) const;
  // The bytes of one file of the tree.
  Result<std::string> get_file_at_snapshot(std::string_view tree_id,
                                           std::string_view file_path) const;
  // (name, is directory) for each entry of one directory of the tree ("" or "." is the root).
  Result<std::vector<std::pair<std::string, bool>>> list_directory_at_snapshot(
      std::string_view tree_id, std::string_view dir_path) const;

  const ShadowRepository& repo() const { return repo_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  const std::vector<std::string>& ignore_patterns() const { return ignore_patterns_; }
  bool is_ignored_name(std::string_view name) const;
  // The walk rules of snapshots and restores (the ignore list and the data directory).
  WalkRules walk_rules() const;
  // The data directory as configured: the path by which an engine started anew reaches it.
  const std::filesystem::path& data_dir_path() const { return data_dir_path_; }
  // What snapshots of this workspace remember between walks (shared through the repository).
  StatCache& stat_cache() const { return *stat_cache_; }
  // Keeps what the stat cache trusts in `file` of the data directory, for an engine started
  // after this one; and loads it back into a cache that holds nothing yet (the number of
  // entries loaded). See stat_cache_file.hpp.
  VoidResult save_stat_cache(const std::filesystem::path& file) const;
  std::size_t load_stat_cache(const std::filesystem::path& file) const;

 private:
  // The restore; with `tell_tree`, true when the workspace surely holds the tree `oid` as a
  // snapshot walk would write it.
  Result<bool> restore_tree(const git_oid& oid, bool tell_tree) const;
  // The restore's survey of the workspace against `wanted` (tree path to blob), under the stat
  // cache, which learns the files it read and may trust. Hold the shared lock.
  Result<RestoreSurvey> survey_with_cache(
      git_repository* repo, const std::unordered_map<std::string, git_oid>& wanted) const;

  ShadowRepository repo_;
  std::filesystem::path workspace_;
  std::vector<std::string> ignore_patterns_;
  std::filesystem::path data_dir_path_;
  std::optional<DirIdentity> data_dir_;
  std::shared_ptr<StatCache> stat_cache_;
};

}  // namespace zv
