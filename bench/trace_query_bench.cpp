// The trace read methods on a large history (100,000 traces, 1,000,000 records): the recency
// list scans and sorts every trace, the execution lookup scans for its unindexed id, the thread
// and file lists use their indexes. Ingesting a trace of 10,000 records is measured with its
// all-or-nothing savepoint (one commit) against storing the same trace without one (one commit
// per row), which is what the ingestion costs without the savepoint.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "rpc/methods/trace_methods.hpp"
#include "storage/sqlite.hpp"
#include "trace/trace_store.hpp"

namespace {

using namespace zv;

constexpr int kTraces = 100'000;
constexpr int kRecordsPerTrace = 10;
constexpr int kThreads = 100;  // 1,000 traces each
constexpr int kPaths = 100;    // 10,000 records each
constexpr int kIngestedRecords = 10'000;

// A database file in a fresh directory, removed at the end. References are not enforced, as on
// an engine started with --remote, so rows need no objectives, threads or anchors.
struct BenchDb {
  std::filesystem::path dir;
  std::shared_ptr<AsyncDb> db;
  std::string error;

  BenchDb() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto opened = sqlite::create_shared_db(dir / "zevirodev.db", /*remote=*/true);
    if (opened) {
      db = *opened;
    } else {
      error = opened.error().display();
    }
  }
  ~BenchDb() {
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// The large history, filled once in one transaction (set-up only). The trace "run-99999" also
// carries its records in trace_data; it is the last row a scan for its id reaches.
struct History : BenchDb {
  History() {
    if (!error.empty()) return;
    std::string sql =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kTraces - 1) +
        ") INSERT INTO execution_traces (id, execution_id, thread_id, environment_id, "
        "started_at, ended_at, status) SELECT 'tr-' || i, 'run-' || i, 'thread-' || (i % " +
        std::to_string(kThreads) +
        "), 'env', strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 10, 'unixepoch'), "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 10 + 9, 'unixepoch'), "
        "'completed' FROM n;"
        "WITH RECURSIVE n(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM n WHERE j < " +
        std::to_string(kTraces * kRecordsPerTrace - 1) +
        ") INSERT INTO trace_records (id, execution_trace_id, operation_type, timestamp, "
        "file_path, details, tree_hash_before, tree_hash_after) SELECT 'rec-' || j, 'tr-' || "
        "(j / " +
        std::to_string(kRecordsPerTrace) +
        "), 'fs_write', strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + j, 'unixepoch'), "
        "'src/file-' || (j % " +
        std::to_string(kPaths) +
        ") || '.txt', '{\"bytes_written\":1024,\"path\":\"src/file.txt\"}', "
        "printf('%040d', j), printf('%040d', j + 1) FROM n;"
        "COMMIT;";
    auto filled = db->call([&](db::Connection& c) -> Result<void> {
      ZV_TRY(c.exec_batch(sql.c_str()));
      const std::vector<TraceRecord> records =
          ZV_TRY(TraceStore::get_trace_records_for_execution(c, "tr-99999"));
      const std::string data = trace_records_json_text(records);
      return db::execute(c, "UPDATE execution_traces SET trace_data = ?1 WHERE id = 'tr-99999'",
                         data);
    });
    if (!filled) error = filled.error().display();
    methods = std::make_unique<TraceMethods>(db);
  }

  std::unique_ptr<TraceMethods> methods;
};

History& history() {
  static History h;
  return h;
}

template <auto Method>
void run_method(benchmark::State& state, const Json& params) {
  History& h = history();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  std::size_t items = 0;
  for (auto _ : state) {
    auto answer = ((*h.methods).*Method)(params);
    if (!answer) return state.SkipWithError(answer.error().display().c_str());
    items = answer->is_array() ? answer->size() : (*answer)["records"].size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["items"] = static_cast<double>(items);
}

void BM_RecentTraces50(benchmark::State& state) {
  run_method<&TraceMethods::get_recent_traces>(state, {{"limit", 50}});
}
BENCHMARK(BM_RecentTraces50)->Unit(benchmark::kMillisecond);

void BM_ThreadTrace1000(benchmark::State& state) {
  run_method<&TraceMethods::get_thread_trace>(state, {{"thread_id", "thread-7"}});
}
BENCHMARK(BM_ThreadTrace1000)->Unit(benchmark::kMillisecond);

void BM_ExecutionTrace(benchmark::State& state) {
  run_method<&TraceMethods::get_execution_trace>(state, {{"execution_id", "run-99999"}});
}
BENCHMARK(BM_ExecutionTrace)->Unit(benchmark::kMillisecond);

void BM_FileTrace10000(benchmark::State& state) {
  run_method<&TraceMethods::get_file_trace>(state, {{"file_path", "src/file-42.txt"}});
}
BENCHMARK(BM_FileTrace10000)->Unit(benchmark::kMillisecond);

// A trace of kIngestedRecords records under a fresh execution id.
ExecutionTrace big_trace(int n) {
  const std::string id = "ingested-" + std::to_string(n);
  ExecutionTrace trace = ExecutionTrace::make(id, "thread", "env");
  for (int i = 0; i < kIngestedRecords; ++i) {
    TraceRecord record = TraceRecord::make("fs_write", id, Json{{"bytes_written", i}});
    record.file_path = "src/file-" + std::to_string(i % kPaths) + ".txt";
    trace.add_record(std::move(record));
  }
  trace.mark_ended();
  return trace;
}

void BM_Ingest10000WithSavepoint(benchmark::State& state) {
  BenchDb b;
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const PortableChangeset changes{"base", {FileChange{"a", "x", FileChangeKind::Added}}, {"d"}};
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ExecutionTrace trace = big_trace(n++);
    const CheckpointInfo checkpoint = CheckpointInfo::make("tree", "anchor", "env", 1);
    state.ResumeTiming();
    auto done = b.db->call([&](db::Connection& c) {
      return TraceStore::ingest_remote_execution_trace(c, trace, changes, "anchor", checkpoint,
                                                       std::nullopt);
    });
    if (!done) return state.SkipWithError(done.error().display().c_str());
  }
}
BENCHMARK(BM_Ingest10000WithSavepoint)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StoreTrace10000WithoutSavepoint(benchmark::State& state) {
  BenchDb b;
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ExecutionTrace trace = big_trace(n++);
    state.ResumeTiming();
    auto done =
        b.db->call([&](db::Connection& c) { return TraceStore::store_local_trace(c, trace); });
    if (!done) return state.SkipWithError(done.error().display().c_str());
  }
}
BENCHMARK(BM_StoreTrace10000WithoutSavepoint)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
