// Whole-workspace snapshot operations on 10,000 files of 20 KiB (200 MB): a checkout with a
// safety snapshot, a merge onto the current workspace, and a recovery check (the latter also
// with one changed 20 MB text file, against the full diff it no longer computes). And pruning
// 5,000 snapshots, which must stay linear in their number.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "domains/snapshot_domain.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_diff.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "storage/sqlite.hpp"
#include "trace/trace_recorder.hpp"

namespace {

namespace fs = std::filesystem;

// Times one domain operation per loop pass against a throwaway workspace. A benchmark builds its
// own `Engine`, takes a snapshot, edits files through `write` so that something differs, and only
// then enters the timed loop; pruning instead makes its snapshots inside the loop with the clock
// paused. A failed or unexpected result marks the run as skipped with an error.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A 20 MB text of numbered lines, the line `changed` altered.
std::string big_text(int changed) {
  std::string out;
  out.reserve(21 * 1024 * 1024);
  // A `changed` of -1 matches no line and gives the unaltered text. With 100000 the text still has
  // 638,868 lines, as the altered line is 13 bytes shorter and the last line overshoots the limit
  // by 14, so the two texts differ in that one line only.
  for (int i = 0; out.size() < 20 * 1024 * 1024; ++i) {
    out +=
        (i == changed ? "changed line " : "line of a large text file ") + std::to_string(i) + "\n";
  }
  return out;
}

struct Engine {
  fs::path root;
  std::shared_ptr<zv::AsyncDb> db;
  std::shared_ptr<zv::ShadowRepository> shadow;
  std::shared_ptr<zv::SnapshotManager> manager;
  std::optional<zv::SnapshotDomain> domain;

  explicit Engine(int files) {
    std::string tmpl = (fs::temp_directory_path() / "zv-lifecycle-bench-XXXXXX").string();
    // `mkdtemp` writes the final name over the X's, so it needs the string's own mutable buffer.
    root = ::mkdtemp(tmpl.data());
    const std::string content(20 * 1024, 'x');
    for (int i = 0; i < files; ++i) {
      // File i lands in folder i % 100, so f1 is in d1 and f2 in d2, the paths the benchmarks
      // overwrite. The index at the end makes each file's content different.
      write(ws() / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i)),
            content + std::to_string(i));
    }
    auto repo = zv::ShadowRepository::init(root / "data" / "shadow");
    db = *zv::sqlite::create_shared_db(root / "data" / "zevirodev.db", /*remote=*/true);
    shadow = std::make_shared<zv::ShadowRepository>(*repo);
    manager = std::make_shared<zv::SnapshotManager>(*repo, ws(), root / "data");
    domain.emplace(manager, shadow, db, ws(), "env-bench",
                   std::make_shared<zv::TraceRecorder>(db, "env-bench"), root / "data" / "archives",
                   "ostrel-narrative@localhost",
                   std::make_shared<const zv::DataDirectory>(
                       zv::open_data_directory(root / "data", zv::DataDirOrigin::Named).value()));
  }
  ~Engine() {
    // The domain is released before its files are deleted, and the error code overload keeps a
    // failed removal from throwing out of the destructor.
    domain.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path ws() const { return root / "ws"; }
  std::string snapshot() {
    return domain->create_snapshot("r1", "t1", std::nullopt, std::nullopt)->snapshot_id;
  }
};

constexpr int kFiles = 10000;

void BM_CheckoutReplace(benchmark::State& state) {
  Engine engine(kFiles);
  const std::string s = engine.snapshot();
  write(engine.ws() / "d0" / "f0", "changed since the snapshot");
  for (auto _ : state) {
    auto out = engine.domain->checkout_snapshot(s, zv::CheckoutReplace{"r1"});
    if (!out) state.SkipWithError(out.error().display().c_str());
  }
}

void BM_MergeToCurrentCode(benchmark::State& state) {
  Engine engine(kFiles);
  const std::string base = engine.snapshot();
  write(engine.ws() / "d1" / "f1", "the snapshot's change");
  const std::string s = engine.snapshot();
  // Puts back the exact bytes the constructor wrote, 20 KiB of x and the index 1. Since `base`,
  // the snapshot has then changed only f1 and the workspace only f2, so the merge has no conflict
  // and must come out clean.
  write(engine.ws() / "d1" / "f1", std::string(20 * 1024, 'x') + "1");
  write(engine.ws() / "d2" / "f2", "the workspace's change");
  for (auto _ : state) {
    auto out =
        engine.domain->merge_snapshot(s, zv::MergeToCurrentCode{base}, zv::MergeWrite::Apply);
    if (!out || !out->merge.clean) state.SkipWithError("merge failed");
  }
}

// range(0): 1 adds a 20 MB text file to the workspace that changes after the snapshot.
void BM_RecoveryCheck(benchmark::State& state) {
  Engine engine(kFiles);
  // Written before the snapshot, so the later write counts as a change to a known file and not as
  // a new one.
  if (state.range(0)) write(engine.ws() / "big.txt", big_text(-1));
  const std::string s = engine.snapshot();
  write(engine.ws() / "d3" / "f3", "changed");
  if (state.range(0)) write(engine.ws() / "big.txt", big_text(100000));
  for (auto _ : state) {
    auto out = engine.domain->check_snapshot_recovery(s, "t1");
    if (!out || out->total_changes == 0) state.SkipWithError("recovery check failed");
  }
}

// What the recovery check would cost with the line diff of every changed file.
void BM_FullDiffOfTheSameChange(benchmark::State& state) {
  Engine engine(kFiles);
  write(engine.ws() / "big.txt", big_text(-1));
  // Taken from the manager, which returns the tree hash that the diff takes, not a snapshot id.
  const std::string from = *engine.manager->create_snapshot();
  write(engine.ws() / "big.txt", big_text(100000));
  const std::string to = *engine.manager->create_snapshot();
  for (auto _ : state) {
    auto diff = zv::diff_snapshot_trees(*engine.shadow, from, to);
    benchmark::DoNotOptimize(diff);
  }
}

// range(0) snapshots, all eligible.
void BM_Prune(benchmark::State& state) {
  Engine engine(1);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < n; ++i) engine.snapshot();
    state.ResumeTiming();
    auto out = engine.domain->prune_snapshots(std::nullopt, std::nullopt, std::nullopt);
    // A pass must prune exactly the n snapshots it made, or leftovers would add to the next count.
    if (!out || out->pruned_count != static_cast<std::size_t>(n)) state.SkipWithError("prune");
  }
  state.SetComplexityN(state.range(0));
}

// A fixed iteration count keeps the library from calling the function again with larger counts,
// which would rebuild the 10,000 files each time.
BENCHMARK(BM_CheckoutReplace)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MergeToCurrentCode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RecoveryCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FullDiffOfTheSameChange)->Unit(benchmark::kMillisecond)->Iterations(1);
// Each size doubles the one before, so linear pruning should take about twice as long at each
// step; the fit uses the n given to `SetComplexityN`.
BENCHMARK(BM_Prune)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Complexity(benchmark::oN);

}  // namespace
