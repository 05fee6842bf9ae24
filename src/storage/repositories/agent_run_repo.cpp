/*
 * Stores, lists and completes agent runs. Inserts and reads go by position through the record's
 * field list, so the columns of the INSERT and both SELECTs must follow that list's order.
 */
#include "storage/repositories/agent_run_repo.hpp"

#include "storage/record_row.hpp"

namespace zv {

Result<void> AgentRunRepo::insert(db::Connection conn, const AgentRun& run) {
  static constexpr std::string_view kSql =
      "INSERT INTO agent_runs (id, thread_id, agent_name, status, started_at, ended_at, "
      "metadata) VALUES (?, ?, ?, ?, ?, ?, ?)";
  return insert_record(conn, kSql, run);
}

Result<std::vector<AgentRun>> AgentRunRepo::list(db::Connection conn) {
  // There is no second sort key, so runs with equal start times come in no guaranteed order.
  static constexpr std::string_view kSql =
      "SELECT id, thread_id, agent_name, status, started_at, ended_at, metadata\n"
      "                         FROM agent_runs ORDER BY started_at DESC";
  return db::query_list(conn, kSql, map_record_row<AgentRun>);
}

Result<std::vector<AgentRun>> AgentRunRepo::list_by_thread(db::Connection conn,
                                                           std::string_view thread_id) {
  static constexpr std::string_view kSql =
      "SELECT id, thread_id, agent_name, status, started_at, ended_at, metadata FROM agent_runs "
      "WHERE thread_id = ? ORDER BY started_at";
  return db::query_list(conn, kSql, map_record_row<AgentRun>, thread_id);
}

Result<void> AgentRunRepo::complete(db::Connection conn, std::string_view id,
                                    ZevirodevStatus status) {
  static constexpr std::string_view kSql =
      "UPDATE agent_runs SET status = ?, ended_at = ? WHERE id = ?";
  // Arguments follow the placeholders: status, end time, id. The clock is read on each call, so
  // completing a run again overwrites its earlier end time.
  return db::execute(conn, kSql, status_word(status), utc_now(), id);
}

}  // namespace zv
