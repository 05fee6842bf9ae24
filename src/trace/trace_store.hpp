// The database operations that keep execution traces: open a trace for an agent run, store one
// record under it, read its records back, and complete it by copying the records into the trace
// row's `trace_data`; store a trace handed over by another environment with its checkpoint and
// ingestion, and list the ingestions still pending. Stateless; every operation runs on the
// database thread with the open connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "shadow_git/portable_change_set.hpp"
#include "storage/db.hpp"
#include "trace/trace_record.hpp"
#include "util/time.hpp"

namespace zv {

// The narrative data bundle and its summary (trace/zevirodev_bundle.hpp), needed only by the
// callers of the bundle operations.
struct ZevirodevDataBundle;
struct ZevirodevDataSummary;

// One ingestion of a trace recorded in another environment: what its trace_ingestions row
// names, with the three file counts of its diff summary.
struct IngestionSummary {
  std::string ingestion_id;
  std::string execution_trace_id;
  std::string checkpoint_id;
  std::string base_anchor_id;
  std::string source_environment_id;
  std::uint64_t files_added = 0;
  std::uint64_t files_modified = 0;
  std::uint64_t files_deleted = 0;
  UtcTime ingested_at{};
};

struct TraceStore {
  // Inserts an "active" execution_traces row started now; returns its new id.
  static Result<std::string> start_execution_trace(db::Connection conn,
                                                   std::string_view execution_id,
                                                   std::string_view thread_id,
                                                   std::string_view environment_id);

  // Inserts one trace_records row under the trace. The record's own execution_id is not stored:
  // the row names its trace by execution_trace_id.
  static VoidResult store_trace_record(db::Connection conn, std::string_view execution_trace_id,
                                       const TraceRecord& record);
  // The same insert with the caller's prepared statement (run again for each record), whose
  // eight parameters are id, execution_trace_id, operation_type, timestamp, file_path, details
  // (always text, a JSON null as "null"), tree_hash_before and tree_hash_after.
  static VoidResult store_trace_record(db::Statement& insert, std::string_view execution_trace_id,
                                       const TraceRecord& record);

  // Inserts the trace's execution_traces row with the caller's prepared statement, whose eight
  // parameters are id (= its execution id), execution_id, thread_id, environment_id, started_at,
  // ended_at, status ("completed" when it has ended, else "active") and trace_data (its records).
  // Its records get no rows of their own.
  static VoidResult store_trace_row(db::Statement& insert, const ExecutionTrace& trace);

  // Writes the trace's records as one JSON array into trace_data, sets ended_at to now and the
  // status to "completed". An id without a row changes nothing and still succeeds.
  static VoidResult complete_execution_trace(db::Connection conn,
                                             std::string_view execution_trace_id);

  // The trace's records, oldest timestamp text first. Each carries the trace row's id as its
  // execution_id.
  static Result<std::vector<TraceRecord>> get_trace_records_for_execution(
      db::Connection conn, std::string_view execution_trace_id);

  // Maps "id, operation_type, timestamp, execution_trace_id, file_path, details,
  // tree_hash_before, tree_hash_after". A NULL or non-text required column fails the row; an
  // unreadable timestamp becomes the time of reading, unparsable details become null.
  static Result<TraceRecord> row_to_trace_record(const db::Row& row);
  // Maps execution_id, thread_id, environment_id, started_at, ended_at, status, trace_data from
  // column `first` on. The status is not carried; missing or unreadable trace data gives a trace
  // without records, and an unreadable start is the time of reading. With `kept_text`, trace
  // data that is exactly what writing its records gives is not read: it is moved to
  // *kept_text, and the trace's records stay empty.
  static Result<ExecutionTrace> row_to_execution_trace(const db::Row& row, int first,
                                                       std::string* kept_text = nullptr);

  // ---- narrative data bundles (defined in zevirodev_data.cpp) ----

  // Collects the narrative data of one environment: its environment row, commits, execution
  // traces with their records and anchors; the agent runs with a snapshot row (any environment)
  // or a trace of this environment, with their threads, objectives, loops, snapshots, windows,
  // change sets and snapshot imports, each list read with one statement (the ids it follows sit
  // in a temporary table meanwhile). Reads only; no transaction.
  //
  // The lists are read in the order the document holds them, and `progress`, when given, is
  // called after each step with the bundle and the number of its leading members that are final
  // (members_through), so that a ZevirodevDocumentWriter can write them meanwhile. The export's
  // time is taken when it starts.
  //
  // With StoredRecords::KeepWrittenText, a trace whose stored records text is exactly what
  // writing its records gives keeps that text (ZevirodevDataBundle::kept_records_texts) instead
  // of its records: a document written from the bundle is the same, byte for byte.
  enum class StoredRecords { Read, KeepWrittenText };
  static Result<ZevirodevDataBundle> export_zevirodev_data(
      db::Connection conn, std::string_view source_environment_id,
      StoredRecords stored_records = StoredRecords::Read);
  // The same into the caller's empty `bundle`, which therefore outlives whatever `progress`
  // hands elsewhere, also when the export fails part-way.
  using ExportProgress = std::function<void(const ZevirodevDataBundle&, std::size_t complete)>;
  static VoidResult export_zevirodev_data_into(db::Connection conn,
                                               std::string_view source_environment_id,
                                               StoredRecords stored_records,
                                               ZevirodevDataBundle& bundle,
                                               const ExportProgress& progress);

  // Writes every element of the bundle with INSERT OR IGNORE (rows already there stay), with
  // foreign keys off while writing and switched on afterwards, whatever they were before. All
  // rows go in one transaction: the first failing insert stops the import, the rows before it
  // are committed and then the failure is returned (an import cut short by a kill leaves none).
  // Returns the bundle's summary.
  static Result<ZevirodevDataSummary> import_zevirodev_data(db::Connection conn,
                                                            const ZevirodevDataBundle& bundle);

  // ---- traces handed over by other environments (defined in trace_ingestion.cpp) ----

  // Stores the trace whole: its row (id = its execution id, "completed" when it has ended,
  // else "active", trace_data = its records) and one row per record. Returns the row's id.
  static Result<std::string> store_local_trace(db::Connection conn, const ExecutionTrace& trace);

  // Stores the trace, the checkpoint it reached and a "pending" trace_ingestions row whose
  // diff_summary lists the change set's added, modified and deleted paths with their counts.
  // All rows or none: a failure leaves nothing behind.
  static Result<IngestionSummary> ingest_remote_execution_trace(
      db::Connection conn, const ExecutionTrace& trace, const PortableChangeset& changes,
      std::string_view base_anchor_id, const CheckpointInfo& checkpoint,
      const std::optional<std::string>& ingested_by);

  // The ingestions whose status is exactly "pending", oldest ingested_at text first. A count
  // is taken from the diff summary only when it is a non-negative JSON integer, else it is 0;
  // a NULL diff summary leaves its row out.
  static Result<std::vector<IngestionSummary>> get_pending_ingestions(db::Connection conn);
};

}  // namespace zv
