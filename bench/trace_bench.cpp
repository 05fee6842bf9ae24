// Completing an agent run's trace reads every record of the trace into memory and writes them
// back as one text; it should stay linear in the number of records. Recording one file write
// adds one closure and one INSERT on the database thread; its latency is measured on its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "storage/repositories/agent_run_repo.hpp"
#include "storage/repositories/objective_repo.hpp"
#include "storage/repositories/thread_repo.hpp"
#include "storage/sqlite.hpp"
#include "trace/own_environment.hpp"
#include "trace/trace_recorder.hpp"
#include "trace/trace_store.hpp"

namespace {

using namespace zv;

constexpr const char* kEnvironment = "bench-environment";

// A real database with the engine's environment, one objective, thread and agent run, and a
// recorder with an open trace for that run. The directory goes at the end.
struct TracedRun {
  std::filesystem::path dir;
  std::shared_ptr<AsyncDb> db;
  std::unique_ptr<TraceRecorder> recorder;
  std::string run_id;
  std::string thread_id;
  std::string trace_id;
  std::string error;

  TracedRun() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    if (auto ready = set_up(); !ready) error = ready.error().display();
  }
  ~TracedRun() {
    recorder.reset();
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  VoidResult set_up() {
    db = ZV_TRY(sqlite::create_shared_db(dir / "zevirodev.db", /*remote=*/false));
    ZV_TRY(register_own_environment(*db, kEnvironment, /*remote=*/false));
    const Objective objective = Objective::make("bench");
    const Thread thread = Thread::make(objective.id, "main");
    const AgentRun run = AgentRun::make(thread.id, "agent");
    run_id = run.id;
    thread_id = thread.id;
    ZV_TRY(db->call([&](db::Connection& c) -> Result<void> {
      ZV_TRY(ObjectiveRepo::insert(c, objective));
      ZV_TRY(ThreadRepo::insert(c, thread));
      return AgentRunRepo::insert(c, run);
    }));
    recorder = std::make_unique<TraceRecorder>(db, kEnvironment);
    trace_id = ZV_TRY(recorder->start_trace(run.id, thread.id));
    return {};
  }

  // A record shaped like the one an fs_write of `path` leaves.
  TraceRecord write_record(const std::string& path) const {
    TraceRecord record =
        TraceRecord::make("fs_write", run_id, Json{{"bytes_written", 1024}, {"path", path}});
    record.file_path = path;
    return std::move(record).with_tree_hashes(std::string(40, 'a'), std::string(40, 'b'));
  }

  // Stores `count` records under the open trace in one transaction, so that setting up a large
  // trace stays quick.
  VoidResult fill(std::int64_t count) {
    return db->call([&](db::Connection& c) -> Result<void> {
      ZV_TRY(c.exec_batch("BEGIN"));
      for (std::int64_t i = 0; i < count; ++i) {
        ZV_TRY(TraceStore::store_trace_record(
            c, trace_id, write_record("src/file" + std::to_string(i) + ".txt")));
      }
      return c.exec_batch("COMMIT");
    });
  }
};

// Each round completes the same trace row again: the work (read every record, write one text)
// is the same as the first completion's, without rebuilding a 10,000-record trace per round.
void BM_CompleteTrace(benchmark::State& state) {
  TracedRun traced;
  if (traced.error.empty()) {
    if (auto filled = traced.fill(state.range(0)); !filled) traced.error = filled.error().display();
  }
  if (!traced.error.empty()) {
    state.SkipWithError(traced.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto completed = traced.db->call([&](db::Connection& c) {
      return TraceStore::complete_execution_trace(c, traced.trace_id);
    });
    if (!completed) {
      state.SkipWithError(completed.error().display().c_str());
      break;
    }
  }
  auto stored = traced.db->call([&](db::Connection& c) -> Result<std::int64_t> {
    auto records = ZV_TRY(db::query_one(
        c, "SELECT trace_data FROM execution_traces WHERE id = ?1",
        [](const db::Row& row) { return row.text(0); }, traced.trace_id));
    if (!records) return std::int64_t{-1};
    return static_cast<std::int64_t>(ZV_TRY(read_trace_records_text(*records)).size());
  });
  if (!stored || *stored != state.range(0)) state.SkipWithError("trace_data lost records");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CompleteTrace)->Arg(1'000)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The full completion path of one agent run through the recorder, on a trace just filled.
void BM_CompleteThroughRecorder(benchmark::State& state) {
  TracedRun traced;
  if (!traced.error.empty()) {
    state.SkipWithError(traced.error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto started = traced.recorder->start_trace(traced.run_id, traced.thread_id);
    if (!started) {
      state.SkipWithError(started.error().display().c_str());
      break;
    }
    traced.trace_id = *started;
    if (auto filled = traced.fill(state.range(0)); !filled) {
      state.SkipWithError(filled.error().display().c_str());
      break;
    }
    state.ResumeTiming();
    auto completed = traced.recorder->complete_trace(traced.run_id);
    if (!completed) {
      state.SkipWithError(completed.error().display().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CompleteThroughRecorder)
    ->Arg(10'000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What recording adds to one file operation.
void BM_RecordOneWrite(benchmark::State& state) {
  TracedRun traced;
  if (!traced.error.empty()) {
    state.SkipWithError(traced.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto recorded = traced.recorder->record(traced.run_id, traced.write_record("src/a.txt"));
    if (!recorded) {
      state.SkipWithError(recorded.error().display().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordOneWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
