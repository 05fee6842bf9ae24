#include "trace/trace_query.hpp"

#include <utility>

namespace zv {

namespace {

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

constexpr std::string_view kRecentTraces =
    "SELECT et.execution_id, et.thread_id, et.environment_id, et.started_at, et.ended_at, "
    "et.status,\n"
    "                    (SELECT COUNT(*) FROM trace_records tr WHERE tr.execution_trace_id = "
    "et.id) as record_count\n"
    "             FROM execution_traces et ORDER BY et.started_at DESC LIMIT ?1";

constexpr std::string_view kExecutionTrace =
    "SELECT execution_id, thread_id, environment_id, started_at, ended_at, status, trace_data\n"
    "                 FROM execution_traces WHERE execution_id = ?1";

// An optional time that is text: NULL or text that does not parse is absent, while another
// storage class still fails the row.
Result<std::optional<UtcTime>> lenient_optional_time(const db::Row& row, int col) {
  const std::optional<std::string> text = ZV_TRY(row.optional_text(col));
  if (!text) return std::optional<UtcTime>();
  auto parsed = parse_db_time(*text);
  return parsed ? std::optional<UtcTime>(*parsed) : std::optional<UtcTime>();
}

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
  summary.ended_at = ZV_TRY(lenient_optional_time(row, 4));
  summary.status = ZV_TRY(row.text(5));
  summary.record_count = ZV_TRY(row.int64(6));
  return summary;
}

// The status (column 5) is selected but not read: an execution trace carries none.
Result<ExecutionTrace> row_to_execution_trace(const db::Row& row) {
  ExecutionTrace trace;
  trace.execution_id = ZV_TRY(row.text(0));
  trace.thread_id = ZV_TRY(row.text(1));
  trace.environment_id = ZV_TRY(row.text(2));
  trace.started_at = ZV_TRY(row.time_or_now(3));
  trace.ended_at = ZV_TRY(lenient_optional_time(row, 4));
  const std::optional<std::string> data = ZV_TRY(row.optional_text(6));
  if (data) {
    auto records = read_trace_records_text(*data);
    if (records) trace.records = std::move(*records);
  }
  return trace;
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
  return db::query_one(conn, kExecutionTrace, row_to_execution_trace, execution_id);
}

}  // namespace zv
