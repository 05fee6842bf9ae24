/*
 * Writes execution traces and their records, and turns stored rows back into values. While a run
 * is open its records are rows of trace_records; completion gathers them into one JSON text in
 * trace_data, which row_to_execution_trace reads later. start_execution_trace comes first, because
 * the id it returns is the one that recording and completion take.
 */
#include "trace/trace_store.hpp"

#include "json/writer.hpp"
#include "storage/record_row.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zv {

namespace {

constexpr std::string_view kStartTrace =
    "INSERT INTO execution_traces (id, execution_id, thread_id, environment_id, started_at, "
    "status)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view kStoreRecord =
    "INSERT INTO trace_records (id, execution_trace_id, operation_type, timestamp, file_path, "
    "details, tree_hash_before, tree_hash_after)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// The trace id is the fourth column here but the second in the insert above; row_to_trace_record
// relies on this order. The sort also decides the order of the records in trace_data.
constexpr std::string_view kRecordsOfTrace =
    "SELECT id, operation_type, timestamp, execution_trace_id, file_path, details, "
    "tree_hash_before, tree_hash_after\n"
    "             FROM trace_records WHERE execution_trace_id = ?1 ORDER BY timestamp ASC";

// An id without a row updates nothing and is no SQL error. Completing a trace again replaces its
// end time and its trace_data.
constexpr std::string_view kCompleteTrace =
    "UPDATE execution_traces SET ended_at = ?1, status = 'completed', trace_data = ?2 WHERE id = "
    "?3";

}  // namespace

Result<std::string> TraceStore::start_execution_trace(db::Connection conn,
                                                      std::string_view execution_id,
                                                      std::string_view thread_id,
                                                      std::string_view environment_id) {
  std::string id = new_uuid_v4();
  ZV_TRY(db::execute(conn, kStartTrace, id, execution_id, thread_id, environment_id, utc_now(),
                     std::string_view("active")));
  return id;
}

VoidResult TraceStore::store_trace_record(db::Connection conn, std::string_view execution_trace_id,
                                          const TraceRecord& record) {
  // Prepares the insert for a single record, then hands over to the overload that binds to a
  // statement the caller already holds.
  db::Statement insert = ZV_TRY(db::Statement::prepare(conn, kStoreRecord));
  return store_trace_record(insert, execution_trace_id, record);
}

// The row is linked by the execution_trace_id argument; record.execution_id is not written.
VoidResult TraceStore::store_trace_record(db::Statement& insert,
                                          std::string_view execution_trace_id,
                                          const TraceRecord& record) {
  // A JSON null is stored as the text null, never as SQL NULL: a NULL details column marks a
  // row that does not read back.
  return db::execute(insert, record.id, execution_trace_id, record.operation_type, record.timestamp,
                     record.file_path, write_json(record.details), record.tree_hash_before,
                     record.tree_hash_after);
}

VoidResult TraceStore::store_trace_row(db::Statement& insert, const ExecutionTrace& trace) {
  // The status is derived from the end time alone: a trace with ended_at is stored as completed,
  // one without as active.
  const std::string_view status = trace.ended_at ? "completed" : "active";
  // The execution id fills both id and execution_id, so the row can be addressed by the id its
  // source gave it. The records go only into trace_data here; store_local_trace adds their own
  // rows.
  return db::execute(insert, trace.execution_id, trace.execution_id, trace.thread_id,
                     trace.environment_id, trace.started_at, trace.ended_at, status,
                     trace_records_json_text(trace.records));
}

VoidResult TraceStore::complete_execution_trace(db::Connection conn,
                                                std::string_view execution_trace_id) {
  // Read before the update, so a failed query returns early and the trace stays active with its
  // trace_data unchanged.
  const std::vector<TraceRecord> records =
      ZV_TRY(get_trace_records_for_execution(conn, execution_trace_id));
  // A trace without records gets the text [], not NULL.
  return db::execute(conn, kCompleteTrace, utc_now(), trace_records_json_text(records),
                     execution_trace_id);
}

Result<std::vector<TraceRecord>> TraceStore::get_trace_records_for_execution(
    db::Connection conn, std::string_view execution_trace_id) {
  return db::query_list(conn, kRecordsOfTrace, row_to_trace_record, execution_trace_id);
}

Result<TraceRecord> TraceStore::row_to_trace_record(const db::Row& row) {
  TraceRecord record;
  record.id = ZV_TRY(row.text(0));
  record.operation_type = ZV_TRY(row.text(1));
  record.timestamp = ZV_TRY(row.time_or_now(2));
  // This is the id of the trace row: a record made for run r1 and stored under trace t9 reads back
  // with t9 here, and completion writes t9 into trace_data.
  record.execution_id = ZV_TRY(row.text(3));
  record.file_path = ZV_TRY(row.optional_text(4));
  record.details = ZV_TRY(row.json_or_null(5));
  record.tree_hash_before = ZV_TRY(row.optional_text(6));
  record.tree_hash_after = ZV_TRY(row.optional_text(7));
  return record;
}

// The columns start at first, so a wider SELECT can place them anywhere: with first = 2,
// execution_id is column 2 and trace_data column 8. The status at first + 5 is skipped, as
// ExecutionTrace has no field for it.
Result<ExecutionTrace> TraceStore::row_to_execution_trace(const db::Row& row, int first,
                                                          std::string* kept_text) {
  ExecutionTrace trace;
  trace.execution_id = ZV_TRY(row.text(first));
  trace.thread_id = ZV_TRY(row.text(first + 1));
  trace.environment_id = ZV_TRY(row.text(first + 2));
  trace.started_at = ZV_TRY(row.time_or_now(first + 3));
  trace.ended_at = ZV_TRY(DbColumn<std::optional<UtcTime>>::read(row, first + 4));
  std::optional<std::string> data = ZV_TRY(row.optional_text(first + 6));
  if (!data) return trace;
  // A caller that passes kept_text gets text in the exact written form back unparsed, and
  // trace.records stays empty. Any other text is parsed and kept_text is left untouched, so the
  // caller must look at both.
  if (kept_text != nullptr && is_written_trace_records_text(*data)) {
    *kept_text = std::move(*data);
  } else if (auto records = read_trace_records_text(*data)) {
    trace.records = std::move(*records);
  }
  // Text that could not be read as records ends up here too, giving a trace with an empty list and
  // no error.
  return trace;
}

}  // namespace zv
