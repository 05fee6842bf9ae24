/*
 * Answers each lookup by pairing a fixed SELECT with a row reader: lists go through
 * db::query_list, the single trace through db::query_one. The readers take columns by position, so
 * the column order of a SELECT and the indexes in its reader must change together. The thread list
 * and the recent list share one reader, while the single trace uses the one in TraceStore, which
 * also reads the stored trace_data.
 */
#include "trace/trace_query.hpp"

#include <utility>

#include "storage/record_row.hpp"
#include "trace/trace_store.hpp"

namespace zv {

namespace {

// Paths are compared as plain text: a record stored under "./a.cpp" is not found by "a.cpp", and
// one with a NULL path matches no argument.
constexpr std::string_view kFileTrace =
    "SELECT tr.id, tr.execution_trace_id, tr.operation_type, tr.timestamp, tr.tree_hash_before, "
    "tr.tree_hash_after, tr.details\n"
    "             FROM trace_records tr\n"
    "             WHERE tr.file_path = ?1\n"
    "             ORDER BY tr.timestamp ASC";

// The two summary lists share their columns and the per-trace count of stored records.
constexpr std::string_view kThreadTrace =
    "SELECT et.execution_id, et.thread_id, et.environment_id, et.started_at, et.ended_at, "
    "et.status,\n"
    "                    (SELECT COUNT(*) FROM trace_records tr WHERE tr.execution_trace_id = "
    "et.id) as record_count\n"
    "             FROM execution_traces et WHERE et.thread_id = ?1 ORDER BY et.started_at ASC";

// The sort comes before the limit: with starts at 1, 2 and 3 and a limit of 2, the list is 3, 2.
constexpr std::string_view kRecentTraces =
    "SELECT et.execution_id, et.thread_id, et.environment_id, et.started_at, et.ended_at, "
    "et.status,\n"
    "                    (SELECT COUNT(*) FROM trace_records tr WHERE tr.execution_trace_id = "
    "et.id) as record_count\n"
    "             FROM execution_traces et ORDER BY et.started_at DESC LIMIT ?1";

// Matches execution_id, not the row id. The two differ for a trace opened by start_execution_trace
// and are equal for one written by store_trace_row.
constexpr std::string_view kExecutionTrace =
    "SELECT execution_id, thread_id, environment_id, started_at, ended_at, status, trace_data\n"
    "                 FROM execution_traces WHERE execution_id = ?1";

Result<FileChangeEntry> row_to_file_change(const db::Row& row) {
  FileChangeEntry entry;
  entry.details = ZV_TRY(row.json_or_null(6));
  entry.id = ZV_TRY(row.text(0));
  entry.execution_trace_id = ZV_TRY(row.text(1));
  entry.operation_type = ZV_TRY(row.text(2));
  entry.timestamp = ZV_TRY(row.time_or_now(3));
  entry.tree_hash_before = ZV_TRY(row.optional_text(4));
  entry.tree_hash_after = ZV_TRY(row.optional_text(5));
  return entry;
}

Result<TraceSummary> row_to_trace_summary(const db::Row& row) {
  TraceSummary summary;
  summary.execution_id = ZV_TRY(row.text(0));
  summary.thread_id = ZV_TRY(row.text(1));
  summary.environment_id = ZV_TRY(row.text(2));
  summary.started_at = ZV_TRY(row.time_or_now(3));
  // Read as an optional because the column is NULL until the trace has ended.
  summary.ended_at = ZV_TRY(DbColumn<std::optional<UtcTime>>::read(row, 4));
  summary.status = ZV_TRY(row.text(5));
  // COUNT(*) yields 0 for a trace without records, never NULL, so a plain integer read is enough.
  summary.record_count = ZV_TRY(row.int64(6));
  return summary;
}

}  // namespace

Result<std::vector<FileChangeEntry>> TraceQueryService::get_file_trace(db::Connection conn,
                                                                       std::string_view file_path) {
  return db::query_list(conn, kFileTrace, row_to_file_change, file_path);
}

Result<std::vector<TraceSummary>> TraceQueryService::get_thread_trace(db::Connection conn,
                                                                      std::string_view thread_id) {
  return db::query_list(conn, kThreadTrace, row_to_trace_summary, thread_id);
}

Result<std::vector<TraceSummary>> TraceQueryService::get_recent_traces(db::Connection conn,
                                                                       std::int64_t limit) {
  return db::query_list(conn, kRecentTraces, row_to_trace_summary, limit);
}

Result<std::optional<ExecutionTrace>> TraceQueryService::get_execution_trace(
    db::Connection conn, std::string_view execution_id) {
  // Offset 0 fits because this SELECT begins with execution_id and has trace_data at index 6,
  // where the reader looks for it. No kept_text is passed, so the records are parsed.
  return db::query_one(
      conn, kExecutionTrace,
      [](const db::Row& row) { return TraceStore::row_to_execution_trace(row, 0); }, execution_id);
}

}  // namespace zv
