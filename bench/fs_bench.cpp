// fs_write latency through FsOperations, assembled as the engine assembles it: mutation slot,
// before and after snapshots of the whole workspace, window and change set rows, and the trace
// record. Each write takes two workspace snapshots. The plain variants run on files just made,
// which the stat cache never trusts (every snapshot reads them all); the traced variant shows what
// recording adds to a write. The side-by-side one waits until the files can be trusted and sets a
// write against one `add -A && write-tree` of plain git (warm index) on the same work tree. The
// reordering one writes a lock file of short lines alternately shuffled and sorted, so that each
// write records a change set whose line diff runs into the search's cost bound, and sets it
// against `git diff --no-index` of the two texts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "git_side_by_side.hpp"
#include "reordered_lines.hpp"

#include "fs/fs_operations.hpp"
#include "mutation/slot.hpp"
#include "mutation/window_manager.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "storage/repositories/agent_run_repo.hpp"
#include "storage/repositories/objective_repo.hpp"
#include "storage/repositories/thread_repo.hpp"
#include "storage/sqlite.hpp"
#include "trace/own_environment.hpp"
#include "trace/trace_recorder.hpp"

namespace {

using namespace zv;
namespace fs = std::filesystem;

constexpr const char* kEnvironment = "bench-environment";

// A workspace of `files` files of `bytes` bytes each (in directories of at most 100 files),
// with the engine's data directory beside it: a real database, a real shadow repository and
// one agent run. Everything is removed at the end.
struct WriteBench {
  fs::path root;
  std::shared_ptr<AsyncDb> db;
  std::shared_ptr<TraceRecorder> recorder;
  std::unique_ptr<FsOperations> ops;
  ExecutionContext context;
  std::string error;

  WriteBench(std::int64_t files, std::int64_t bytes, bool traced) {
    std::string pattern = (fs::temp_directory_path() / "zv-fs-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    if (auto ready = set_up(files, bytes, traced); !ready) error = ready.error().display();
  }
  fs::path workspace() const { return root / "ws"; }
  ~WriteBench() {
    ops.reset();
    recorder.reset();
    db.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  VoidResult set_up(std::int64_t files, std::int64_t bytes, bool traced) {
    const fs::path workspace = root / "ws";
    const fs::path data = root / "data";
    const std::string content(static_cast<std::size_t>(bytes), 'x');
    for (std::int64_t i = 0; i < files; ++i) {
      const fs::path dir = workspace / ("d" + std::to_string(i / 100));
      fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << content;
    }
    fs::create_directories(data);

    db = ZV_TRY(sqlite::create_shared_db(data / "zevirodev.db", /*remote=*/false));
    ZV_TRY(register_own_environment(*db, kEnvironment, /*remote=*/false));
    const Objective objective = Objective::make("bench");
    const Thread thread = Thread::make(objective.id, "main");
    const AgentRun run = AgentRun::make(thread.id, "agent");
    ZV_TRY(db->call([&](db::Connection& c) -> Result<void> {
      ZV_TRY(ObjectiveRepo::insert(c, objective));
      ZV_TRY(ThreadRepo::insert(c, thread));
      return AgentRunRepo::insert(c, run);
    }));
    context.agent_run_id = run.id;

    // Without an open trace the recorder drops every record, which is the untraced case.
    recorder = std::make_shared<TraceRecorder>(db, kEnvironment);
    if (traced) ZV_TRY(recorder->start_trace(run.id, thread.id));

    ShadowRepository shadow = ZV_TRY(ShadowRepository::init(data / "shadow"));
    auto snapshots = std::make_shared<SnapshotManager>(shadow, workspace, data);
    ops = std::make_unique<FsOperations>(workspace, db, slot::create_shared_slot(5000),
                                         std::make_shared<MutationWindowManager>(db), snapshots,
                                         recorder);
    return {};
  }
};

// (files, bytes per file, traced)
void BM_FsWrite(benchmark::State& state) {
  WriteBench bench(state.range(0), state.range(1), state.range(2) != 0);
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  std::int64_t round = 0;
  for (auto _ : state) {
    // New content every round, so that every write is a real change.
    const std::string content = "round " + std::to_string(round++) + "\n";
    auto written = bench.ops->write("target.txt", content, bench.context);
    if (!written) {
      state.SkipWithError(written.error().display().c_str());
      break;
    }
  }
  state.counters["workspace_files"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FsWrite)
    ->Args({1, 1024, 0})
    ->Args({1, 1024, 1})
    ->Args({5'000, 10 * 1024, 0})
    ->Args({5'000, 10 * 1024, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// (files, bytes per file): one untraced write against one plain-git snapshot, interleaved.
void BM_FsWriteVsGitSnapshot(benchmark::State& state) {
  WriteBench bench(state.range(0), state.range(1), false);
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  // Stamps younger than two seconds are never trusted: wait them out, as a real user's files
  // would be older.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const zv::bench::GitSide git(bench.root / "git", bench.workspace(), bench.root / "home");
  if (git.snapshot().empty() || !bench.ops->write("target.txt", "warm-up\n", bench.context)) {
    state.SkipWithError("warm-up failed");
    return;
  }
  zv::bench::Interleaved rounds;
  std::int64_t round = 0;
  for (auto _ : state) {
    const std::string content = "round " + std::to_string(round++) + "\n";
    bool written = false;
    rounds.engine(
        [&] { written = bench.ops->write("target.txt", content, bench.context).has_value(); });
    rounds.git([&] { benchmark::DoNotOptimize(git.snapshot()); });
    if (!written) {
      state.SkipWithError("write failed");
      break;
    }
    state.SetIterationTime(rounds.last_engine_seconds());
  }
  rounds.report(state);
}
BENCHMARK(BM_FsWriteVsGitSnapshot)
    ->Args({10'000, 10 * 1024})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

// (lines): a write of the lock file in the other order against git's diff of the two orders.
void BM_FsWriteReorderedVsGitDiff(benchmark::State& state) {
  WriteBench bench(1, 16, false);
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  const auto text = zv::bench::reordered_lines(static_cast<int>(state.range(0)));
  const fs::path anchor = bench.root / "anchor";
  fs::create_directories(anchor);
  std::ofstream(anchor / "shuffled.txt", std::ios::binary) << text.shuffled;
  std::ofstream(anchor / "sorted.txt", std::ios::binary) << text.sorted;
  if (!bench.ops->write("lock.txt", text.sorted, bench.context)) {
    state.SkipWithError("first write failed");
    return;
  }
  zv::bench::Interleaved rounds;
  std::int64_t round = 0;
  for (auto _ : state) {
    const std::string& content = round++ % 2 == 0 ? text.shuffled : text.sorted;
    bool written = false;
    rounds.engine(
        [&] { written = bench.ops->write("lock.txt", content, bench.context).has_value(); });
    rounds.git([&] {
      zv::bench::git_diff_no_index(anchor / "shuffled.txt", anchor / "sorted.txt",
                                   bench.root / "home");
    });
    if (!written) {
      state.SkipWithError("write failed");
      break;
    }
    state.SetIterationTime(rounds.last_engine_seconds());
  }
  rounds.report(state);
}
BENCHMARK(BM_FsWriteReorderedVsGitDiff)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

}  // namespace
