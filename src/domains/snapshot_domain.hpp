// The snapshot domain: turns workspace trees into recorded snapshots (a `snapshots` row and a
// reference refs/snapshots/<thread>/<id> pointing straight at the tree), and the two lookups the
// snapshot methods build on. Built once at start-up on the engine's shared services.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domains/snapshot_archives.hpp"
#include "domains/snapshot_bundles.hpp"
#include "domains/snapshot_commits.hpp"
#include "domains/snapshot_lifecycle.hpp"
#include "error.hpp"
#include "json/record.hpp"
#include "trace/zevirodev_bundle.hpp"
#include "util/data_directory.hpp"

namespace zv {

class AsyncDb;
class PendingFile;
class SnapshotManager;
class ShadowRepository;
class TraceRecorder;

struct CreateSnapshotResult {
  std::string snapshot_id;
  std::string tree_hash;
  std::string ref_name;
};

template <>
struct RecordInfo<CreateSnapshotResult> {
  static constexpr std::string_view name = "CreateSnapshotResult";
  static constexpr auto fields = std::tuple{
      field<&CreateSnapshotResult::snapshot_id>("snapshot_id"),
      field<&CreateSnapshotResult::tree_hash>("tree_hash"),
      field<&CreateSnapshotResult::ref_name>("ref_name"),
  };
};

class SnapshotDomain {
 public:
  SnapshotDomain(std::shared_ptr<SnapshotManager> snapshot_manager,
                 std::shared_ptr<ShadowRepository> shadow_repo, std::shared_ptr<AsyncDb> db,
                 std::filesystem::path workspace, std::string environment_id,
                 std::shared_ptr<TraceRecorder> trace_recorder, std::filesystem::path archives_dir,
                 std::string committer_email, std::shared_ptr<const DataDirectory> data_dir);

  // Writes the workspace tree, creates its reference and stores its row. Not transactional: a
  // later step's failure leaves what the earlier steps made.
  Result<CreateSnapshotResult> create_snapshot(
      const std::string& agent_run_id, const std::optional<std::string>& thread_id,
      const std::optional<std::string>& description,
      const std::optional<std::vector<std::string>>& tags) const;

  // Writes <archives>/<id>.bundle with the snapshot's reference; only when `incremental` and a
  // base are both given, without what the base's reference already reaches. The file appears
  // under its name only once complete.
  Result<ExportBundleResult> export_snapshot_bundle(
      const std::string& snapshot_id, bool incremental,
      const std::optional<std::string>& base_snapshot_id) const;
  // Unbundles into the shadow repository, keeps every reference the bundle carries, and records
  // the import plus one row per snapshot reference (existing rows are kept, their thread and
  // reference name set again). A relative path is taken from the engine's working directory.
  Result<AddBundleResult> add_snapshot_bundle(const std::string& bundle_path) const;

  // Commits the tree of the last of `snapshot_ids` onto refs/threads/<thread_id>, with an
  // optional note and an optional commit of the workspace into its own repository.
  Result<AddCommitResult> add_commit(const std::string& thread_id, const std::string& message,
                                     const std::vector<std::string>& snapshot_ids,
                                     const std::optional<std::string>& notes,
                                     bool commit_to_main_repo) const;
  // Stages and commits the workspace in its own git repository (the user's configuration and
  // hooks apply) and returns the new HEAD; none when a git run exits unsuccessfully.
  Result<std::optional<std::string>> commit_to_workspace(const std::string& message) const;

  // The snapshot row's git_ref; SnapshotNotFound "No git ref for snapshot: <id>" when there is
  // none (soft-deleted rows still answer).
  Result<std::string> find_git_ref_for_snapshot(const std::string& snapshot_id) const;
  // The snapshot row's tree_hash; SnapshotNotFound "<id>" when there is no row.
  Result<std::string> get_tree_hash_for_snapshot(const std::string& snapshot_id) const;

  // Writes <archives>/<id>-unified.tar.gz: the snapshot bundle as "git.bundle" and the engine's
  // whole narrative data as "zevirodev.json". The bundle goes through a temporary file of its own,
  // so an <id>.bundle already there stays as it is.
  Result<ExportUnifiedBundleResult> export_unified_bundle(
      const std::string& snapshot_id, bool incremental,
      const std::optional<std::string>& base_snapshot_id) const;
  // Unpacks a unified bundle into <archives>/unified-import-<uuid>, imports its narrative data,
  // then its snapshot bundle; the directory is removed only when everything succeeded.
  Result<ImportUnifiedBundleResult> import_unified_bundle(const std::string& bundle_path) const;

  // Writes the snapshot's tree as <archives>/<id>.tar.gz (any row will do, no reference needed);
  // the file appears under its name only once complete.
  Result<CreateArchiveResult> create_snapshot_archive(const std::string& snapshot_id) const;
  // Records the workspace under a safety reference (no row), unpacks the archive into it, and
  // records the result as a new snapshot of `thread_id` with a `snapshot_imports` row. Nothing
  // is rolled back when a step fails.
  Result<ImportArchiveResult> import_snapshot_archive(
      const std::string& archive_path, const std::string& thread_id,
      const std::optional<std::string>& remote_snapshot_ref_id,
      const std::optional<std::string>& remote_environment_id) const;

  // Removes the snapshot's reference when it has one and marks its row deleted; only the row
  // update's failure is reported (an id without a row changes nothing).
  VoidResult delete_snapshot(const std::string& snapshot_id) const;
  // Soft-deletes the live snapshots that match the filters and were neither imported nor
  // committed, sparing the `keep_count` newest; the chosen ids are the answer whatever each
  // deletion's outcome.
  Result<PruneResult> prune_snapshots(const std::optional<std::string>& thread_id,
                                      std::optional<std::uint64_t> max_age_hours,
                                      std::optional<std::uint64_t> keep_count) const;
  // Makes the workspace match the snapshot, after a safety snapshot for Replace.
  Result<CheckoutResult> checkout_snapshot(const std::string& snapshot_id,
                                           const CheckoutStrategy& strategy) const;
  // Merges three ways in the shadow repository; with MergeWrite::Apply a clean merge onto the
  // current workspace is written into it. Conflicts are a result, not an error.
  Result<MergeOutcome> merge_snapshot(const std::string& snapshot_id, const MergeStrategy& strategy,
                                      MergeWrite write) const;
  // Reads one file or lists one directory of the snapshot's tree; writes nothing.
  Result<BrowseResult> browse_snapshot(const std::string& snapshot_id,
                                       const BrowseCommand& command) const;
  // Splits the workspace's changes since the snapshot into those the thread's traces name and
  // the rest.
  Result<RecoveryCheck> check_snapshot_recovery(const std::string& snapshot_id,
                                                const std::string& thread_id) const;

  const std::shared_ptr<SnapshotManager>& snapshot_manager() const { return snapshot_manager_; }
  const std::shared_ptr<ShadowRepository>& shadow_repo() const { return shadow_repo_; }
  const std::shared_ptr<AsyncDb>& db() const { return db_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  const std::string& environment_id() const { return environment_id_; }
  const std::shared_ptr<TraceRecorder>& trace_recorder() const { return trace_recorder_; }
  const std::filesystem::path& archives_dir() const { return archives_dir_; }

 private:
  // Checks the snapshot (and the base of an incremental bundle) and has git write their bundle
  // at the pending file's temporary name, in the archives directory it makes.
  VoidResult write_snapshot_bundle(const std::string& snapshot_id, bool incremental,
                                   const std::optional<std::string>& base_snapshot_id,
                                   const PendingFile& out) const;

  // The thread a snapshot is filed under when the caller names none: the agent run's thread,
  // or the agent run id itself when that cannot be read.
  std::string resolve_thread(const std::string& agent_run_id) const;

  std::shared_ptr<SnapshotManager> snapshot_manager_;
  std::shared_ptr<ShadowRepository> shadow_repo_;
  std::shared_ptr<AsyncDb> db_;
  std::filesystem::path workspace_;
  std::string environment_id_;
  std::shared_ptr<TraceRecorder> trace_recorder_;
  std::filesystem::path archives_dir_;
  std::string committer_email_;
  // The data directory as the start checked it: the import journal is made and looked for in
  // the folder held open there.
  std::shared_ptr<const DataDirectory> data_dir_;
};

}  // namespace zv
