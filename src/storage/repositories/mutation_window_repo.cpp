/*
 * Stores mutation windows, reads them back by id, by one agent run or by a batch of runs, and
 * closes them with an update. The three reads select the same eight columns in the same order for
 * the same row mapper, so a change to the columns must be made in all three.
 */
#include "storage/repositories/mutation_window_repo.hpp"

#include "storage/record_row.hpp"
#include "storage/temp_id_list.hpp"

namespace zv {

Result<void> MutationWindowRepo::insert(db::Connection conn, const MutationWindow& window) {
  static constexpr std::string_view kSql =
      "INSERT INTO mutation_windows (id, execution_id, snapshot_before, snapshot_after, "
      "confidence, started_at, ended_at, agent_run_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
  return insert_record(conn, kSql, window);
}

Result<std::optional<MutationWindow>> MutationWindowRepo::get(db::Connection conn,
                                                              std::string_view id) {
  static constexpr std::string_view kSql =
      "SELECT id, execution_id, snapshot_before, snapshot_after, confidence, started_at, "
      "ended_at, agent_run_id FROM mutation_windows WHERE id = ?";
  // `id` is the primary key, so at most one row can match; the optional separates an absent window
  // from a failed read.
  return db::query_one(conn, kSql, map_record_row<MutationWindow>, id);
}

Result<std::vector<MutationWindow>> MutationWindowRepo::list_by_run(db::Connection conn,
                                                                    std::string_view agent_run_id) {
  static constexpr std::string_view kSql =
      "SELECT id, execution_id, snapshot_before, snapshot_after, confidence, started_at, "
      "ended_at, agent_run_id FROM mutation_windows WHERE agent_run_id = ? ORDER BY started_at";
  return db::query_list(conn, kSql, map_record_row<MutationWindow>, agent_run_id);
}

// CROSS JOIN makes SQLite keep the id list as the outer loop and look up windows run by run
// through `agent_run_id`. Sorting by `r.pos` first keeps the caller's order: for runs B, A the
// windows of B come first, even when A started earlier. A run without windows adds no rows.
Result<std::vector<MutationWindow>> MutationWindowRepo::list_by_runs(
    db::Connection conn, const std::vector<std::string>& agent_run_ids) {
  // Ties keep insertion order, the order `list_by_run` gives them.
  static constexpr std::string_view kSql =
      "SELECT w.id, w.execution_id, w.snapshot_before, w.snapshot_after, w.confidence, "
      "w.started_at, w.ended_at, w.agent_run_id "
      "FROM temp.id_list AS r CROSS JOIN mutation_windows AS w ON w.agent_run_id = r.id "
      "ORDER BY r.pos, w.started_at, w.rowid";
  return db::query_list_over_ids(conn, kSql, map_record_row<MutationWindow>, agent_run_ids);
}

Result<void> MutationWindowRepo::complete(db::Connection conn, std::string_view id,
                                          std::string_view snapshot_after,
                                          ConfidenceLevel confidence) {
  static constexpr std::string_view kSql =
      "UPDATE mutation_windows SET snapshot_after = ?, confidence = ?, ended_at = ? WHERE id = ?";
  // Values bind in placeholder order, so `id` goes last although it is an early parameter;
  // `ended_at` takes the time of this call.
  return db::execute(conn, kSql, snapshot_after, confidence_word(confidence), utc_now(), id);
}

}  // namespace zv
