// The two narrative-data operations of the trace store: collecting one environment's rows into a
// bundle, and writing a bundle's elements back as rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/record_row.hpp"
#include "storage/repositories/anchor_repo.hpp"
#include "storage/repositories/change_set_repo.hpp"
#include "storage/repositories/mutation_window_repo.hpp"
#include "storage/repositories/objective_repo.hpp"
#include "storage/repositories/snapshot_import_repo.hpp"
#include "storage/repositories/snapshot_repo.hpp"
#include "storage/repositories/thread_repo.hpp"
#include "storage/savepoint.hpp"
#include "storage/temp_id_list.hpp"
#include "trace/trace_store.hpp"
#include "trace/zevirodev_bundle.hpp"
#include "util/time.hpp"

namespace zv {

namespace {

// ---- export statements ----

constexpr std::string_view kExportCommits =
    "SELECT id, commit_hash, tree_hash, thread_id, parent_commit_id, message, notes, "
    "environment_id, main_repo_commit_hash, created_at\n"
    "                 FROM commits WHERE environment_id = ?1 ORDER BY created_at";

constexpr std::string_view kExportTraces =
    "SELECT id, execution_id, thread_id, environment_id, started_at, ended_at, status, "
    "trace_data\n"
    "                 FROM execution_traces WHERE environment_id = ?1 ORDER BY started_at";

constexpr std::string_view kExportTraceRecords =
    "SELECT tr.id, tr.operation_type, tr.timestamp, tr.execution_trace_id, tr.file_path, "
    "tr.details, tr.tree_hash_before, tr.tree_hash_after\n"
    "                 FROM trace_records tr\n"
    "                 INNER JOIN execution_traces et ON et.id = tr.execution_trace_id\n"
    "                 WHERE et.environment_id = ?1\n"
    "                 ORDER BY tr.timestamp ASC";

// A run is exported when a trace of the environment names it, or when any snapshot row does
// (whatever its environment, soft-deleted or not).
constexpr std::string_view kExportRuns =
    "SELECT DISTINCT ar.id, ar.thread_id, ar.agent_name, ar.status, ar.started_at, ar.ended_at, "
    "ar.metadata\n"
    "                 FROM agent_runs ar\n"
    "                 LEFT JOIN execution_traces et ON et.execution_id = ar.id\n"
    "                 LEFT JOIN snapshots s ON s.agent_run_id = ar.id\n"
    "                 WHERE et.environment_id = ?1 OR s.agent_run_id IS NOT NULL\n"
    "                 ORDER BY ar.started_at";

// The loops of every run in temp.id_list, run by run, each run's by loop_index; ties keep
// insertion order, as the one-run statement gives them.
constexpr std::string_view kExportLoopsOfRuns =
    "SELECT l.id, l.agent_run_id, l.loop_index, l.status, l.started_at, l.ended_at\n"
    "                 FROM temp.id_list AS r CROSS JOIN agent_loops AS l ON l.agent_run_id = r.id\n"
    "                 ORDER BY r.pos, l.loop_index, l.rowid";

constexpr std::string_view kExportAnchors =
    "SELECT id, tree_hash, thread_id, environment_id, is_materialized, created_at, "
    "registered_at, registered_by, status, spawn_count, last_spawn_at, metadata\n"
    "                 FROM anchor_tree_refs WHERE environment_id = ?1 ORDER BY created_at";

// ---- import statements, in the order of the bundle's members ----

constexpr std::string_view kImportEnvironment =
    "INSERT OR IGNORE INTO environments (id, name, mode, parent_environment_id, created_at, "
    "updated_at, status, metadata)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view kImportObjective =
    "INSERT OR IGNORE INTO objectives (id, description, status, created_at, updated_at, "
    "metadata)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view kImportThread =
    "INSERT OR IGNORE INTO threads (id, objective_id, name, parent_thread_id, status, "
    "created_at, updated_at, metadata)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view kImportAgentRun =
    "INSERT OR IGNORE INTO agent_runs (id, thread_id, agent_name, status, started_at, ended_at, "
    "metadata)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr std::string_view kImportAgentLoop =
    "INSERT OR IGNORE INTO agent_loops (id, agent_run_id, loop_index, status, started_at, "
    "ended_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view kImportSnapshot =
    "INSERT OR IGNORE INTO snapshots (id, tree_hash, created_at, agent_run_id, description)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr std::string_view kImportCommit =
    "INSERT OR IGNORE INTO commits (id, commit_hash, tree_hash, thread_id, parent_commit_id, "
    "message, notes, environment_id, main_repo_commit_hash, created_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

constexpr std::string_view kImportMutationWindow =
    "INSERT OR IGNORE INTO mutation_windows (id, execution_id, snapshot_before, snapshot_after, "
    "confidence, started_at, ended_at, agent_run_id)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view kImportChangeSet =
    "INSERT OR IGNORE INTO change_sets (id, mutation_window_id, file_path, operation, "
    "content_before, content_after, diff, created_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view kImportExecutionTrace =
    "INSERT OR IGNORE INTO execution_traces (id, execution_id, thread_id, environment_id, "
    "started_at, ended_at, status, trace_data)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view kImportTraceRecord =
    "INSERT OR IGNORE INTO trace_records (id, execution_trace_id, operation_type, timestamp, "
    "file_path, details, tree_hash_before, tree_hash_after)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view kImportSnapshotImport =
    "INSERT OR IGNORE INTO snapshot_imports (id, snapshot_id, remote_snapshot_ref_id, "
    "remote_environment_id, import_method, imported_at, previous_snapshot_id)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr std::string_view kImportSnapshotBundleImport =
    "INSERT OR IGNORE INTO snapshot_bundle_imports (id, bundle_path, imported_at, imported_refs, "
    "source_environment_id)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr std::string_view kImportAnchor =
    "INSERT OR IGNORE INTO anchor_tree_refs (id, tree_hash, thread_id, environment_id, "
    "is_materialized, created_at, registered_at, registered_by, status, spawn_count, "
    "last_spawn_at, metadata)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

constexpr std::string_view kImportSavepoint = "zevirodev_import";
constexpr const char* kForeignKeysOff = "PRAGMA foreign_keys = OFF;";
constexpr const char* kForeignKeysOn = "PRAGMA foreign_keys = ON;";

// ---- export row mappers (rows other writers may have left) ----

// is_materialized and spawn_count must be signed 32-bit integers; spawn_count also fills an
// unsigned field, so only 0..2147483647 fits both.
Result<AnchorRecord> row_to_exported_anchor(const db::Row& row) {
  constexpr int kIsMaterialized = 4;
  constexpr int kSpawnCount = 9;
  ZV_TRY(row.integer<std::int32_t>(kIsMaterialized));
  ZV_TRY(row.integer<std::int32_t>(kSpawnCount));
  return map_record_row_time_or_now<AnchorRecord>(row);
}

template <class T, class Key>
std::vector<std::string> ids_of(const std::vector<T>& list, Key key) {
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const T& element : list) ids.push_back(key(element));
  return ids;
}
constexpr auto by_id = [](const auto& element) -> const std::string& { return element.id; };

// Per exported run: its thread (once per run), and the thread's objective once, in first-seen
// order. A run whose thread row is missing contributes no thread. Each thread is read once,
// however many runs name it, and the first row that cannot be read (in first-seen order) fails
// the export.
VoidResult collect_threads_and_objectives(db::Connection conn, ZevirodevDataBundle& bundle) {
  std::vector<std::string> thread_ids;
  std::unordered_set<std::string> seen;
  for (const AgentRun& run : bundle.agent_runs) {
    if (seen.insert(run.thread_id).second) thread_ids.push_back(run.thread_id);
  }
  std::unordered_map<std::string, Thread> threads_by_id;
  for (Thread& thread : ZV_TRY(ThreadRepo::get_many(conn, thread_ids))) {
    std::string id = thread.id;
    threads_by_id.emplace(std::move(id), std::move(thread));
  }
  std::vector<std::string> objective_ids;
  seen.clear();
  for (const AgentRun& run : bundle.agent_runs) {
    const auto found = threads_by_id.find(run.thread_id);
    if (found == threads_by_id.end()) continue;
    const Thread& thread = found->second;
    if (seen.insert(thread.objective_id).second) objective_ids.push_back(thread.objective_id);
    bundle.threads.push_back(thread);
  }
  bundle.objectives = ZV_TRY(ObjectiveRepo::get_many(conn, objective_ids));
  return {};
}

// The environment's traces; with `keep_texts`, each with the records text it may keep.
VoidResult collect_traces(db::Connection conn, std::string_view env, bool keep_texts,
                          ZevirodevDataBundle& bundle) {
  using TraceAndText = std::pair<ExecutionTrace, std::string>;
  std::vector<TraceAndText> rows = ZV_TRY(db::query_list(
      conn, kExportTraces,
      [&](const db::Row& row) -> Result<TraceAndText> {
        std::string kept;
        // The row id comes first and is not carried.
        ExecutionTrace trace =
            ZV_TRY(TraceStore::row_to_execution_trace(row, 1, keep_texts ? &kept : nullptr));
        return TraceAndText(std::move(trace), std::move(kept));
      },
      env));
  bundle.execution_traces.reserve(rows.size());
  if (keep_texts) bundle.kept_records_texts.reserve(rows.size());
  for (auto& [trace, kept] : rows) {
    bundle.execution_traces.push_back(std::move(trace));
    if (keep_texts) bundle.kept_records_texts.push_back(std::move(kept));
  }
  return {};
}

// ---- import ----

// Foreign-key enforcement is off from `enter` until `leave`, or until destruction on a path that
// never reached `leave` (an exception, say).
class ForeignKeysOff {
 public:
  static Result<ForeignKeysOff> enter(db::Connection conn) {
    ZV_TRY(conn.exec_batch(kForeignKeysOff));
    return ForeignKeysOff(conn);
  }
  ForeignKeysOff(ForeignKeysOff&& other) noexcept
      : conn_(other.conn_), armed_(std::exchange(other.armed_, false)) {}
  ForeignKeysOff& operator=(ForeignKeysOff&&) = delete;
  ~ForeignKeysOff() {
    if (armed_) (void)conn_.exec_batch(kForeignKeysOn);
  }

  VoidResult leave() {
    armed_ = false;
    return conn_.exec_batch(kForeignKeysOn);
  }

 private:
  explicit ForeignKeysOff(db::Connection conn) : conn_(conn), armed_(true) {}
  db::Connection conn_;
  bool armed_;
};

// Runs the list's statement for each element, in list order; the statement is prepared once,
// and only for a list that has elements.
template <class T, class Insert>
VoidResult insert_each(db::Connection conn, std::string_view sql, const std::vector<T>& list,
                       Insert insert) {
  if (list.empty()) return {};
  db::Statement statement = ZV_TRY(db::Statement::prepare(conn, sql));
  for (const T& element : list) ZV_TRY(insert(statement, element));
  return {};
}

template <class T>
VoidResult insert_each(db::Connection conn, std::string_view sql, const std::vector<T>& list) {
  return insert_each(conn, sql, list, [](db::Statement& statement, const T& element) {
    return insert_record(statement, element);
  });
}

// The row's id is the trace's execution_id; its records go into trace_data only.
VoidResult insert_trace(db::Statement& statement, const ExecutionTrace& trace) {
  return TraceStore::store_trace_row(statement, trace);
}

// The record's execution_id names its trace row; details are stored as the recorder stores them.
VoidResult insert_trace_record(db::Statement& statement, const TraceRecord& record) {
  return TraceStore::store_trace_record(statement, record.execution_id, record);
}

VoidResult insert_bundle_rows(db::Connection conn, const ZevirodevDataBundle& bundle) {
  ZV_TRY(insert_each(conn, kImportEnvironment, bundle.environments));
  ZV_TRY(insert_each(conn, kImportObjective, bundle.objectives));
  ZV_TRY(insert_each(conn, kImportThread, bundle.threads));
  ZV_TRY(insert_each(conn, kImportAgentRun, bundle.agent_runs));
  ZV_TRY(insert_each(conn, kImportAgentLoop, bundle.agent_loops));
  ZV_TRY(insert_each(conn, kImportSnapshot, bundle.snapshots));
  ZV_TRY(insert_each(conn, kImportCommit, bundle.commits));
  ZV_TRY(insert_each(conn, kImportMutationWindow, bundle.mutation_windows));
  ZV_TRY(insert_each(conn, kImportChangeSet, bundle.change_sets));
  ZV_TRY(insert_each(conn, kImportExecutionTrace, bundle.execution_traces, insert_trace));
  ZV_TRY(insert_each(conn, kImportTraceRecord, bundle.trace_records, insert_trace_record));
  ZV_TRY(insert_each(conn, kImportSnapshotImport, bundle.snapshot_imports));
  ZV_TRY(insert_each(conn, kImportSnapshotBundleImport, bundle.snapshot_bundle_imports));
  ZV_TRY(insert_each(conn, kImportAnchor, bundle.anchor_tree_refs));
  return {};
}

// Every row in one transaction. The rows written before a failing element stay: they are
// committed, and then the element's failure is returned.
VoidResult insert_bundle_rows_at_once(db::Connection conn, const ZevirodevDataBundle& bundle) {
  db::Savepoint transaction = ZV_TRY(db::Savepoint::open(conn, kImportSavepoint));
  const VoidResult written = insert_bundle_rows(conn, bundle);
  // Fails when SQLite itself has rolled the transaction back (a full disk, say); the element's
  // failure is then the one to report.
  const VoidResult committed = transaction.release();
  ZV_TRY(written);
  return committed;
}

}  // namespace

Result<ZevirodevDataBundle> TraceStore::export_zevirodev_data(
    db::Connection conn, std::string_view source_environment_id, StoredRecords stored_records) {
  ZevirodevDataBundle bundle;
  ZV_TRY(export_zevirodev_data_into(conn, source_environment_id, stored_records, bundle, {}));
  return bundle;
}

VoidResult TraceStore::export_zevirodev_data_into(db::Connection conn,
                                                  std::string_view source_environment_id,
                                                  StoredRecords stored_records,
                                                  ZevirodevDataBundle& bundle,
                                                  const ExportProgress& progress) {
  using B = ZevirodevDataBundle;
  const std::string_view env = source_environment_id;
  bundle.source_environment_id = std::string(env);
  bundle.exported_at = format_db_time(utc_now());
  const auto final_through = [&](std::size_t complete) {
    if (progress) progress(bundle, complete);
  };

  if (std::optional<Environment> own = ZV_TRY(AnchorRepo::get_environment(conn, env))) {
    bundle.environments.push_back(std::move(*own));
  }
  final_through(members_through<&B::environments>());
  // The runs come before their objectives and threads in the document, but decide them.
  bundle.agent_runs =
      ZV_TRY(db::query_list(conn, kExportRuns, map_record_row_time_or_now<AgentRun>, env));
  ZV_TRY(collect_threads_and_objectives(conn, bundle));
  final_through(members_through<&B::agent_runs>());

  // Loops, snapshots and windows run by run; change sets window by window; imports snapshot by
  // snapshot: one statement for each list.
  const std::vector<std::string> run_ids = ids_of(bundle.agent_runs, by_id);
  bundle.agent_loops = ZV_TRY(db::query_list_over_ids(
      conn, kExportLoopsOfRuns, map_record_row_time_or_now<AgentLoop>, run_ids));
  final_through(members_through<&B::agent_loops>());
  bundle.snapshots = ZV_TRY(SnapshotRepo::list_by_runs(conn, run_ids));
  final_through(members_through<&B::snapshots>());
  bundle.commits =
      ZV_TRY(db::query_list(conn, kExportCommits, map_record_row_time_or_now<CommitRecord>, env));
  final_through(members_through<&B::commits>());
  bundle.mutation_windows = ZV_TRY(MutationWindowRepo::list_by_runs(conn, run_ids));
  final_through(members_through<&B::mutation_windows>());
  bundle.change_sets =
      ZV_TRY(ChangeSetRepo::list_by_windows(conn, ids_of(bundle.mutation_windows, by_id)));
  final_through(members_through<&B::change_sets>());
  ZV_TRY(collect_traces(conn, env, stored_records == StoredRecords::KeepWrittenText, bundle));
  final_through(members_through<&B::execution_traces>());
  bundle.trace_records =
      ZV_TRY(db::query_list(conn, kExportTraceRecords, row_to_trace_record, env));
  final_through(members_through<&B::trace_records>());
  bundle.snapshot_imports =
      ZV_TRY(SnapshotImportRepo::list_by_snapshots(conn, ids_of(bundle.snapshots, by_id)));
  // An export never fills snapshot_bundle_imports.
  final_through(members_through<&B::snapshot_bundle_imports>());
  bundle.anchor_tree_refs =
      ZV_TRY(db::query_list(conn, kExportAnchors, row_to_exported_anchor, env));
  final_through(members_through<&B::anchor_tree_refs>());
  return {};
}

Result<ZevirodevDataSummary> TraceStore::import_zevirodev_data(db::Connection conn,
                                                               const ZevirodevDataBundle& bundle) {
  // Outside any transaction, where SQLite would ignore the pragma.
  ForeignKeysOff keys_off = ZV_TRY(ForeignKeysOff::enter(conn));
  VoidResult written = insert_bundle_rows_at_once(conn, bundle);
  // Enforcement comes back on after a stop too; its own failure outranks every other outcome.
  ZV_TRY(keys_off.leave());
  ZV_TRY(written);
  return ZevirodevDataSummary::of(bundle);
}

}  // namespace zv
