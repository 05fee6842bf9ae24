/*
 * Stores snapshots and finds them by id, tree hash, agent run or position in time. The reads share
 * five columns and one mapper. Times are compared as stored text, so the order follows time only
 * while `created_at` keeps one sortable format.
 */
#include "storage/repositories/snapshot_repo.hpp"

#include "storage/record_row.hpp"
#include "storage/temp_id_list.hpp"

namespace zv {

Result<std::optional<Snapshot>> SnapshotRepo::get(db::Connection conn, std::string_view id) {
  static constexpr std::string_view kSql =
      "SELECT id, tree_hash, created_at, agent_run_id, description FROM snapshots WHERE id = ?";
  return db::query_one(conn, kSql, map_record_row<Snapshot>, id);
}

// Several snapshots can hold the same tree, since `tree_hash` is not unique in the table; the
// descending sort with LIMIT 1 picks one row from them.
Result<std::optional<Snapshot>> SnapshotRepo::get_by_hash(db::Connection conn,
                                                          std::string_view tree_hash) {
  static constexpr std::string_view kSql =
      "SELECT id, tree_hash, created_at, agent_run_id, description FROM snapshots "
      "WHERE tree_hash = ? ORDER BY created_at DESC LIMIT 1";
  return db::query_one(conn, kSql, map_record_row<Snapshot>, tree_hash);
}

Result<std::vector<Snapshot>> SnapshotRepo::list_by_run(db::Connection conn,
                                                        std::string_view agent_run_id) {
  static constexpr std::string_view kSql =
      "SELECT id, tree_hash, created_at, agent_run_id, description FROM snapshots "
      "WHERE agent_run_id = ? ORDER BY created_at";
  return db::query_list(conn, kSql, map_record_row<Snapshot>, agent_run_id);
}

// The id list drives the join and supplies the first sort key. Snapshots whose `agent_run_id` is
// NULL match no id and are left out.
Result<std::vector<Snapshot>> SnapshotRepo::list_by_runs(
    db::Connection conn, const std::vector<std::string>& agent_run_ids) {
  // Ties keep insertion order, the order `list_by_run` gives them.
  static constexpr std::string_view kSql =
      "SELECT s.id, s.tree_hash, s.created_at, s.agent_run_id, s.description "
      "FROM temp.id_list AS r CROSS JOIN snapshots AS s ON s.agent_run_id = r.id "
      "ORDER BY r.pos, s.created_at, s.rowid";
  return db::query_list_over_ids(conn, kSql, map_record_row<Snapshot>, agent_run_ids);
}

Result<std::vector<Snapshot>> SnapshotRepo::get_timeline(db::Connection conn,
                                                         std::optional<std::int64_t> limit,
                                                         std::optional<std::int64_t> offset) {
  static constexpr std::string_view kSql =
      "SELECT id, tree_hash, created_at, agent_run_id, description FROM snapshots "
      "ORDER BY created_at DESC LIMIT ? OFFSET ?";
  // The defaults are filled in separately, so an offset given alone still returns at most 100
  // rows. Limit 20 with offset 40 skips the 40 newest snapshots and returns the 41st to the 60th.
  return db::query_list(conn, kSql, map_record_row<Snapshot>, limit.value_or(100),
                        offset.value_or(0));
}

// Columns not named here take the table's defaults: `snapshot_type` becomes 'execution', and
// `environment_id`, `git_ref`, `thread_id`, `tags` and `deleted_at` stay NULL.
Result<void> SnapshotRepo::insert(db::Connection conn, const Snapshot& snapshot) {
  static constexpr std::string_view kSql =
      "INSERT INTO snapshots (id, tree_hash, created_at, agent_run_id, description) "
      "VALUES (?, ?, ?, ?, ?)";
  return insert_record(conn, kSql, snapshot);
}

}  // namespace zv
