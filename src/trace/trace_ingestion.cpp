// The trace store's side of traces handed over by other environments: storing one whole trace,
// the ingestion that stores it with its checkpoint and file summary, and the pending list.
#include <limits>
#include <utility>

#include "json/writer.hpp"
#include "storage/savepoint.hpp"
#include "trace/trace_store.hpp"
#include "util/uuid.hpp"

namespace zv {

namespace {

constexpr std::string_view kStoreTrace =
    "INSERT INTO execution_traces (id, execution_id, thread_id, environment_id, started_at, "
    "ended_at, status, trace_data)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view kStoreCheckpoint =
    "INSERT INTO remote_checkpoint_refs (id, tree_hash, base_anchor_id, source_environment_id, "
    "sequence, created_at, ingested_at, description)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view kStoreIngestion =
    "INSERT INTO trace_ingestions (id, execution_trace_id, checkpoint_id, base_anchor_id, "
    "source_environment_id, ingested_at, ingested_by, diff_summary, status)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

constexpr std::string_view kPendingIngestions =
    "SELECT id, execution_trace_id, checkpoint_id, base_anchor_id, source_environment_id, "
    "ingested_at, diff_summary\n"
    "             FROM trace_ingestions WHERE status = 'pending' ORDER BY ingested_at ASC";

// The savepoint that makes one ingestion all-or-nothing.
constexpr std::string_view kIngestSavepoint = "ingest";

// A sequence as the signed integer the column holds; one above its range is refused, never
// clamped, since a changed sequence would be wrong data.
Result<std::int64_t> stored_sequence(std::uint64_t sequence) {
  if (!std::in_range<std::int64_t>(sequence)) {
    return std::unexpected(db::sqlite_failure(SqliteError::failure(
        SQLITE_TOOBIG, SQLITE_TOOBIG,
        "Integer " + std::to_string(sequence) + " does not fit a signed 64-bit integer")));
  }
  return static_cast<std::int64_t>(sequence);
}

// The paths of a change set by kind; their counts are the lists' sizes.
struct ChangeSummary {
  Json added = Json::array();
  Json modified = Json::array();
  Json deleted = Json::array();

  explicit ChangeSummary(const PortableChangeset& changes) {
    for (const FileChange& change : changes.changes) {
      if (change.kind == FileChangeKind::Added) {
        added.push_back(change.path);
      } else {
        modified.push_back(change.path);
      }
    }
    for (const std::string& path : changes.deleted) deleted.push_back(path);
  }

  // The diff_summary text: six members in name order, counts as integers.
  std::string text() const {
    return write_json(Json{
        {"added", added},
        {"deleted", deleted},
        {"files_added", added.size()},
        {"files_deleted", deleted.size()},
        {"files_modified", modified.size()},
        {"modified", modified},
    });
  }
};

// A count of a stored diff summary: a non-negative JSON integer, else 0.
std::uint64_t summary_count(const Json& summary, const char* member) {
  if (!summary.is_object()) return 0;
  const auto it = summary.find(member);
  if (it == summary.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

Result<IngestionSummary> row_to_ingestion_summary(const db::Row& row) {
  const Json diff_summary = ZV_TRY(row.json_or_null(6));
  IngestionSummary summary;
  summary.ingestion_id = ZV_TRY(row.text(0));
  summary.execution_trace_id = ZV_TRY(row.text(1));
  summary.checkpoint_id = ZV_TRY(row.text(2));
  summary.base_anchor_id = ZV_TRY(row.text(3));
  summary.source_environment_id = ZV_TRY(row.text(4));
  summary.ingested_at = ZV_TRY(row.time_or_now(5));
  summary.files_added = summary_count(diff_summary, "files_added");
  summary.files_modified = summary_count(diff_summary, "files_modified");
  summary.files_deleted = summary_count(diff_summary, "files_deleted");
  return summary;
}

// The writes of one ingestion, in order: the trace, its records, the checkpoint, the ingestion.
Result<IngestionSummary> write_ingestion(db::Connection conn, const ExecutionTrace& trace,
                                         const PortableChangeset& changes,
                                         std::string_view base_anchor_id,
                                         const CheckpointInfo& checkpoint,
                                         const std::optional<std::string>& ingested_by) {
  const std::string trace_id = ZV_TRY(TraceStore::store_local_trace(conn, trace));

  const std::int64_t sequence = ZV_TRY(stored_sequence(checkpoint.sequence));
  ZV_TRY(db::execute(conn, kStoreCheckpoint, checkpoint.id, checkpoint.tree_hash,
                     checkpoint.base_anchor_id, checkpoint.source_environment_id, sequence,
                     checkpoint.created_at, utc_now(), checkpoint.description));

  const ChangeSummary change_summary(changes);
  IngestionSummary summary{
      .ingestion_id = new_uuid_v4(),
      .execution_trace_id = trace_id,
      .checkpoint_id = checkpoint.id,
      .base_anchor_id = std::string(base_anchor_id),
      .source_environment_id = trace.environment_id,
      .files_added = change_summary.added.size(),
      .files_modified = change_summary.modified.size(),
      .files_deleted = change_summary.deleted.size(),
      .ingested_at = utc_now(),
  };
  const std::string diff_summary = change_summary.text();
  ZV_TRY(db::execute(conn, kStoreIngestion, summary.ingestion_id, summary.execution_trace_id,
                     summary.checkpoint_id, summary.base_anchor_id, summary.source_environment_id,
                     summary.ingested_at, ingested_by, diff_summary, std::string_view("pending")));
  return summary;
}

}  // namespace

Result<std::string> TraceStore::store_local_trace(db::Connection conn,
                                                  const ExecutionTrace& trace) {
  const std::string& id = trace.execution_id;
  db::Statement insert = ZV_TRY(db::Statement::prepare(conn, kStoreTrace));
  ZV_TRY(store_trace_row(insert, trace));
  for (const TraceRecord& record : trace.records) ZV_TRY(store_trace_record(conn, id, record));
  return id;
}

Result<IngestionSummary> TraceStore::ingest_remote_execution_trace(
    db::Connection conn, const ExecutionTrace& trace, const PortableChangeset& changes,
    std::string_view base_anchor_id, const CheckpointInfo& checkpoint,
    const std::optional<std::string>& ingested_by) {
  // Without it a failure at the checkpoint or ingestion row would leave a trace that reads as
  // ingested, and its id would block every retry.
  db::Savepoint savepoint = ZV_TRY(db::Savepoint::open(conn, kIngestSavepoint));
  IngestionSummary summary =
      ZV_TRY(write_ingestion(conn, trace, changes, base_anchor_id, checkpoint, ingested_by));
  ZV_TRY(savepoint.release());
  return summary;
}

Result<std::vector<IngestionSummary>> TraceStore::get_pending_ingestions(db::Connection conn) {
  return db::query_list(conn, kPendingIngestions, row_to_ingestion_summary);
}

}  // namespace zv
