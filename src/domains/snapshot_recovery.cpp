// Which of the workspace's changes since a snapshot a thread's recorded file operations made.
#include <unordered_set>

#include "domains/snapshot_domain.hpp"
#include "shadow_git/snapshot_diff.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "storage/db.hpp"
#include "storage/sqlite.hpp"

namespace zv {
namespace {

constexpr const char* kThreadFiles =
    "SELECT DISTINCT tr.file_path\n"
    "                     FROM trace_records tr\n"
    "                     JOIN execution_traces et ON tr.execution_trace_id = et.id\n"
    "                     WHERE et.thread_id = ?1 AND tr.file_path IS NOT NULL";

Result<std::string> file_path_column(const db::Row& row) { return row.text(0); }

}  // namespace

Result<RecoveryCheck> SnapshotDomain::check_snapshot_recovery(const std::string& snapshot_id,
                                                              const std::string& thread_id) const {
  const std::string snapshot = ZV_TRY(get_tree_hash_for_snapshot(snapshot_id));
  const std::string workspace = ZV_TRY(snapshot_manager_->create_snapshot());
  const TreePathChanges changes =
      ZV_TRY(compare_tree_paths(snapshot_manager_->repo(), snapshot, workspace));

  // Rows that do not read as text are left out; a failure while stepping fails the whole set.
  const std::vector<std::string> files = ZV_TRY(db_->call([thread_id](db::Connection& conn) {
    return db::binding_result(db::query_list(conn, kThreadFiles, file_path_column, thread_id));
  }));
  const std::unordered_set<std::string> thread_files(files.begin(), files.end());

  RecoveryCheck out;
  for (const auto* group : {&changes.added, &changes.modified, &changes.deleted}) {
    for (const auto& path : *group) {
      // Tree paths are exact "/"-separated texts; "./a" or "/abs/a" never name "a".
      auto& into = thread_files.contains(path) ? out.recoverable_files : out.other_thread_changes;
      into.push_back(path);
    }
  }
  out.total_changes = out.recoverable_files.size() + out.other_thread_changes.size();
  out.recoverable = !out.recoverable_files.empty();
  return out;
}

}  // namespace zv
