// The narrative data of a large history: the store's export (one closure on the database thread,
// which nothing else can use meanwhile), writing it as the document, reading the document back,
// and the import into a second, empty database.
//
// History: 10,000 runs (in 1,000 threads of 100 objectives), 100,000 snapshots, 50,000 mutation
// windows with 150,000 change sets, and 10,000 completed traces holding 200,000 records (each
// trace's records both as rows and in its trace_data). The source is filled once, in one
// transaction. Each step runs once; `peak_rss_mib` is the process's resident high-water mark
// during the step (reset before it), `base_rss_mib` the resident size when it began.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "storage/sqlite.hpp"
#include "trace/own_environment.hpp"
#include "trace/trace_store.hpp"
#include "trace/zevirodev_bundle.hpp"

namespace {

using namespace zv;

// The per-run constants multiply: 10,000 runs of 5 windows of 3 changes give 150,000 change sets.
// Ids are derived from these numbers, so parent and child rows stay matched when one is changed.
constexpr int kObjectives = 100;
constexpr int kThreads = 1'000;
constexpr int kRuns = 10'000;
constexpr int kSnapshotsPerRun = 10;
constexpr int kWindowsPerRun = 5;
constexpr int kChangesPerWindow = 3;
constexpr int kRecordsPerTrace = 20;
// The same id goes into the environment registration, the trace rows and the export call, so the
// three must agree.
constexpr const char* kEnv = "env-bench";

// Owns a fresh folder under the system's temporary directory and deletes it with its contents when
// it goes out of scope.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a mutable
    // string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zv-narrative-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Reads a "Vm...:  N kB" line of /proc/self/status, in MiB.
double status_mib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matching the colon too takes the whole key and not just a prefix of one. stod skips the
    // padding and stops before "kB": "VmRSS:   2048 kB" gives 2.0.
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Resets the resident high-water mark (Linux: "5" to clear_refs).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Brackets one step: construct it just before the work and call report right after, because the
// peak is read at the moment of the report. Anything allocated earlier belongs to the base.
struct Measure {
  double base = 0;
  Measure() {
    // The reset comes before the base is read. Its stream is a temporary, closed at the end of
    // that statement, so the write has reached the kernel by then.
    reset_peak_rss();
    base = status_mib("VmRSS");
  }
  void report(benchmark::State& state) const {
    state.counters["base_rss_mib"] = base;
    state.counters["peak_rss_mib"] = status_mib("VmHWM");
  }
};

// Inserts parents before children: objectives, threads, then for each run its snapshots, windows
// with their change sets, and its trace with the records. A row that names a thread, run, snapshot
// or window therefore finds it already there.
VoidResult fill_history(db::Connection conn) {
  // Without an open transaction SQLite would commit each of the 521,100 inserts on its own, which
  // would make the fill far slower.
  ZV_TRY(conn.exec_batch("BEGIN"));
  const std::string t0 = "2026-01-01T00:00:00+00:00";
  auto id = [](const char* kind, int n) { return std::string(kind) + std::to_string(n); };
  // Each field starts at 10 and stays below 60 (hours below 20), so it has two digits without
  // padding. The times are valid but neither unique nor in order of the argument: at(0) and at(50)
  // are both 10:10:10.
  auto at = [](int seconds) {
    return "2026-01-01T" + std::to_string(10 + seconds / 3600 % 10) + ":" +
           std::to_string(10 + seconds / 60 % 50) + ":" + std::to_string(10 + seconds % 50) +
           "+00:00";
  };
  for (int o = 0; o < kObjectives; ++o) {
    ZV_TRY(db::execute(conn,
                       "INSERT INTO objectives (id, description, status, created_at, updated_at, "
                       "metadata) VALUES (?1, ?2, 'active', ?3, ?3, ?4)",
                       id("o", o), std::string("objective"), t0,
                       std::string("{\"priority\":1,\"tags\":[\"a\",\"b\"]}")));
  }
  // The remainder spreads threads evenly, ten to an objective: t234 belongs to o34.
  for (int t = 0; t < kThreads; ++t) {
    ZV_TRY(db::execute(conn,
                       "INSERT INTO threads (id, objective_id, name, status, created_at, "
                       "updated_at) VALUES (?1, ?2, 'thread', 'active', ?3, ?3)",
                       id("t", t), id("o", t % kObjectives), t0));
  }
  // Built once and stored as the trace_data of every trace. The ids x0 to x19 thus repeat from
  // trace to trace, while the rows in trace_records get ids of their own.
  const std::string records_json = [] {
    std::string out = "[";
    for (int i = 0; i < kRecordsPerTrace; ++i) {
      if (i > 0) out += ",";
      out += "{\"id\":\"x" + std::to_string(i) +
             "\",\"operation_type\":\"fs_write\",\"timestamp\":\"2026-01-01T00:00:00Z\","
             "\"execution_id\":\"e\",\"file_path\":\"src/file.cpp\",\"details\":{\"bytes\":120,"
             "\"path\":\"src/file.cpp\"},\"tree_hash_before\":null,\"tree_hash_after\":null}";
    }
    return out + "]";
  }();
  // These two counters run on across all runs, so ids stay unique over the whole history: c0 to
  // c149999 and tr0 to tr199999.
  int change = 0;
  int record = 0;
  for (int r = 0; r < kRuns; ++r) {
    const std::string run = id("r", r);
    ZV_TRY(db::execute(conn,
                       "INSERT INTO agent_runs (id, thread_id, agent_name, status, started_at, "
                       "ended_at, metadata) VALUES (?1, ?2, 'agent', 'completed', ?3, ?3, ?4)",
                       run, id("t", r % kThreads), at(r), std::string("{\"model\":\"m\"}")));
    // Ids follow from the run number: run 3 gets s30 to s39. All snapshots share one tree hash, as
    // only the number of rows matters to the sizes here.
    for (int s = 0; s < kSnapshotsPerRun; ++s) {
      ZV_TRY(db::execute(conn,
                         "INSERT INTO snapshots (id, tree_hash, created_at, agent_run_id, "
                         "description) VALUES (?1, ?2, ?3, ?4, 'snapshot')",
                         id("s", r * kSnapshotsPerRun + s),
                         std::string("0123456789abcdef0123456789abcdef01234567"), at(r), run));
    }
    for (int w = 0; w < kWindowsPerRun; ++w) {
      const std::string window = id("w", r * kWindowsPerRun + w);
      // Parameter ?3 fills both snapshot columns, so a window starts and ends at its run's first
      // snapshot: w15 of run 3 names s30 twice.
      ZV_TRY(db::execute(conn,
                         "INSERT INTO mutation_windows (id, execution_id, snapshot_before, "
                         "snapshot_after, confidence, started_at, ended_at, agent_run_id) VALUES "
                         "(?1, ?2, ?3, ?3, 'high', ?4, ?4, ?5)",
                         window, std::string("exec"), id("s", r * kSnapshotsPerRun), at(r), run));
      for (int c = 0; c < kChangesPerWindow; ++c) {
        ZV_TRY(db::execute(conn,
                           "INSERT INTO change_sets (id, mutation_window_id, file_path, "
                           "operation, content_before, content_after, diff, created_at) VALUES "
                           "(?1, ?2, 'src/file.cpp', 'modify', 'int a;\n', 'int b;\n', "
                           "'@@ -1 +1 @@\n-int a;\n+int b;\n', ?3)",
                           id("c", change++), window, at(r)));
      }
    }
    const std::string trace = id("et", r);
    // The run's id serves as the execution id, which ties the trace to the run as well as to its
    // thread.
    ZV_TRY(db::execute(conn,
                       "INSERT INTO execution_traces (id, execution_id, thread_id, "
                       "environment_id, started_at, ended_at, status, trace_data) VALUES "
                       "(?1, ?2, ?3, ?4, ?5, ?5, 'completed', ?6)",
                       trace, run, id("t", r % kThreads), std::string(kEnv), at(r), records_json));
    for (int i = 0; i < kRecordsPerTrace; ++i) {
      ZV_TRY(db::execute(conn,
                         "INSERT INTO trace_records (id, execution_trace_id, operation_type, "
                         "timestamp, file_path, details) VALUES (?1, ?2, 'fs_write', ?3, "
                         "'src/file.cpp', '{\"bytes\":120,\"path\":\"src/file.cpp\"}')",
                         id("tr", record++), trace, at(r)));
    }
  }
  return conn.exec_batch("COMMIT");
}

// The filled source database, its export and its document, made once and shared by the steps.
struct History {
  // Declared first and so destroyed last: the source handle below is released before the folder
  // holding its file is removed.
  ScratchDir dir;
  std::shared_ptr<AsyncDb> source;
  std::optional<ZevirodevDataBundle> bundle;
  std::string document;
  // Stays empty when the set-up succeeds. Only the export step checks it; the later steps check
  // for the bundle or document they need.
  std::string error;

  History() {
    auto db = sqlite::create_shared_db(dir.path / "source.db", false);
    if (!db) {
      error = db.error().display();
      return;
    }
    source = *db;
    // Registered ahead of the fill, whose trace rows carry this environment's id.
    if (auto r = register_own_environment(*source, kEnv, false); !r) error = r.error().display();
    if (auto r = source->call([](db::Connection& c) { return fill_history(c); }); !r) {
      error = r.error().display();
    }
  }
};

History& history() {
  // Built on the first call, which each step makes before its timed loop, so the fill is not
  // counted in any step's time.
  static History h;
  return h;
}

// First of four steps that hand their result on through the shared History: export, write, read,
// import. They are registered in that order, and a step run without the one before it skips with
// an error.
void BM_ExportNarrativeData(benchmark::State& state) {
  History& h = history();
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  for (auto _ : state) {
    // Drops any earlier bundle before the measurement starts, so it does not swell the base.
    h.bundle.reset();
    Measure measure;
    auto b = h.source->call(
        [](db::Connection& c) { return TraceStore::export_zevirodev_data(c, kEnv); });
    if (!b) {
      state.SkipWithError(b.error().display().c_str());
      return;
    }
    h.bundle = std::move(*b);
    measure.report(state);
  }
  // The bundle is present here, since a failed export returns from inside the loop. The counters
  // can be held against the 100,000 snapshots and 200,000 records of the fill.
  const ZevirodevDataSummary counts = ZevirodevDataSummary::of(*h.bundle);
  state.counters["snapshots"] = static_cast<double>(counts.snapshots_count);
  state.counters["trace_records"] = static_cast<double>(counts.trace_records_count);
}
// Wall-clock time is needed because the export runs on the database thread, whose work the calling
// thread's CPU time would miss.
BENCHMARK(BM_ExportNarrativeData)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WriteDocument(benchmark::State& state) {
  History& h = history();
  if (!h.bundle) {
    state.SkipWithError("no exported bundle");
    return;
  }
  for (auto _ : state) {
    h.document.clear();
    // clear alone keeps the capacity; shrinking asks for the old buffer to be given back before
    // the base is read.
    h.document.shrink_to_fit();
    Measure measure;
    h.document = write_zevirodev_bundle(*h.bundle);
    measure.report(state);
  }
  state.counters["document_mib"] = static_cast<double>(h.document.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_WriteDocument)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadDocument(benchmark::State& state) {
  History& h = history();
  if (h.document.empty()) {
    state.SkipWithError("no document");
    return;
  }
  h.bundle.reset();  // only the document and the bundle being read are in memory
  for (auto _ : state) {
    Measure measure;
    auto b = read_record_text<ZevirodevDataBundle>(h.document);
    if (!b) {
      state.SkipWithError(b.error().display().c_str());
      return;
    }
    // Kept for the import step. After a failed read the bundle stays empty, and the import then
    // skips.
    h.bundle = std::move(*b);
    measure.report(state);
  }
}
BENCHMARK(BM_ReadDocument)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ImportIntoEmptyDatabase(benchmark::State& state) {
  History& h = history();
  if (!h.bundle) {
    state.SkipWithError("no bundle read");
    return;
  }
  // The import needs only the bundle, so the document's memory is released first and stays out of
  // both figures.
  h.document.clear();
  h.document.shrink_to_fit();
  for (auto _ : state) {
    // Creating and registering the empty target database is left out of the timing.
    state.PauseTiming();
    // Declared before the database, so at the end of the iteration the handle goes first and the
    // folder after it.
    ScratchDir target_dir;
    auto target = sqlite::create_shared_db(target_dir.path / "target.db", false);
    if (!target) {
      state.SkipWithError(target.error().display().c_str());
      return;
    }
    (void)register_own_environment(**target, kEnv, false);
    state.ResumeTiming();
    // Taken after the set-up, so the base already includes the open target database and the
    // bundle.
    Measure measure;
    // The closure captures a reference, so handing the bundle to the database thread makes no
    // second copy that would raise the peak.
    const ZevirodevDataBundle& bundle = *h.bundle;
    auto summary = (*target)->call(
        [&bundle](db::Connection& c) { return TraceStore::import_zevirodev_data(c, bundle); });
    if (!summary) {
      state.SkipWithError(summary.error().display().c_str());
      return;
    }
    measure.report(state);
  }
}
BENCHMARK(BM_ImportIntoEmptyDatabase)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
