// Restores side by side with plain git: 10,000 files of 10 KB in 100 folders, and two trees that
// differ in every tenth file. Each round moves both work trees to the other tree, interleaved:
// the engine's `restore_snapshot` (the timeline method: the restore and the tree it leaves) or
// `checkoutSnapshot` (strategy revert), against `git read-tree -m -u` from the index of the tree
// before. Each runs in the engine that took the snapshots and, as after a restart, in an engine
// made afresh on the same data directory before every round (untimed), which loads the stat cache
// the one before saved at its stop, as the engine does (the save's and the load's times are the
// counters `save_ms` and `load_ms`). After every round both work trees are walked afresh,
// untimed, and must hold the target tree, and the engine must have replaced exactly the files
// that differ (1,000: counted by inode). Reports the medians of both sides and engine / git;
// iteration time is the engine's.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "config.hpp"
#include "domains/snapshot_domain.hpp"
#include "git_side_by_side.hpp"
#include "rpc/methods/timeline_methods.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "storage/sqlite.hpp"
#include "trace/trace_recorder.hpp"

namespace {

namespace fs = std::filesystem;
using zv::bench::GitSide;
using zv::bench::Interleaved;

constexpr int kFiles = 10'000;
constexpr int kFolders = 100;
constexpr std::size_t kBytes = 10 * 1024;
constexpr int kDiffering = kFiles / 10;

std::string file_content(int i, int version) {
  std::string content(kBytes, 'x');
  const std::string tag = std::to_string(i) + " " + std::to_string(version) + "\n";
  content.replace(0, tag.size(), tag);
  return content;
}

// Writes the files of one version into `ws`: version 1 differs from 0 in every tenth file.
void write_version(const fs::path& ws, int version, bool all) {
  for (int i = 0; i < kFiles; ++i) {
    if (!all && i % 10 != 0) continue;
    const fs::path dir = ws / ("d" + std::to_string(i % kFolders));
    if (i < kFolders) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i))) << file_content(i, i % 10 == 0 ? version : 0);
  }
}

struct Sides {
  fs::path root;
  std::shared_ptr<zv::AsyncDb> db;
  std::shared_ptr<zv::ShadowRepository> shadow;
  std::shared_ptr<zv::SnapshotManager> manager;
  std::optional<zv::SnapshotDomain> domain;
  // Walkers of each work tree into separate repositories, their caches cleared before each walk.
  std::optional<zv::SnapshotManager> engine_checker;
  std::optional<zv::SnapshotManager> git_checker;
  std::optional<GitSide> git;
  std::string snapshot_id[2];
  std::string tree[2];
  std::string git_tree[2];

  Sides() {
    std::string tmpl = (fs::temp_directory_path() / "zv-restore-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    write_version(engine_ws(), 0, true);
    write_version(git_ws(), 0, true);
    auto repo = zv::ShadowRepository::init(data() / "shadow");
    db = *zv::sqlite::create_shared_db(data() / "zevirodev.db", /*remote=*/true);
    shadow = std::make_shared<zv::ShadowRepository>(*repo);
    manager = std::make_shared<zv::SnapshotManager>(*repo, engine_ws(), data());
    make_domain();
    engine_checker.emplace(*zv::ShadowRepository::init(root / "check1" / "shadow"), engine_ws(),
                           root / "check1");
    git_checker.emplace(*zv::ShadowRepository::init(root / "check2" / "shadow"), git_ws(),
                        root / "check2");
    git.emplace(root / "git", git_ws(), root / "home");

    for (int version : {0, 1}) {
      if (version == 1) {
        write_version(engine_ws(), 1, false);
        write_version(git_ws(), 1, false);
      }
      auto made = domain->create_snapshot("r1", "t1", std::nullopt, std::nullopt);
      snapshot_id[version] = made ? made->snapshot_id : "";
      tree[version] = made ? made->tree_hash : "";
      git_tree[version] = git->snapshot();
    }
    // Both sides back at version 0, with stamps old enough for the stat cache to trust, as a
    // real user's files would be.
    (void)manager->restore_snapshot(tree[0]);
    git->read_tree(tree[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    (void)manager->create_snapshot();
    git->snapshot();
  }
  ~Sides() {
    domain.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path data() const { return root / "data"; }
  fs::path engine_ws() const { return root / "ws-engine"; }

  void make_domain() {
    domain.emplace(manager, shadow, db, engine_ws(), "env-bench",
                   std::make_shared<zv::TraceRecorder>(db, "env-bench"), data() / "archives",
                   "ostrel-narrative@localhost",
                   std::make_shared<const zv::DataDirectory>(
                       zv::open_data_directory(data(), zv::DataDirOrigin::Named).value()));
  }
  // A clean stop and a new start, as the engine makes them: the stat cache saved to the data
  // directory, then a new handle on the same shadow repository whose empty stat cache loads it.
  // The seconds the save and the load took.
  std::pair<double, double> restart_engine() {
    domain.reset();
    const fs::path stat_cache = data() / zv::kStatCacheFile;
    const auto stop = std::chrono::steady_clock::now();
    (void)manager->save_stat_cache(stat_cache);
    const std::chrono::duration<double> saving = std::chrono::steady_clock::now() - stop;
    auto repo = zv::ShadowRepository::init(data() / "shadow");
    shadow = std::make_shared<zv::ShadowRepository>(*repo);
    manager = std::make_shared<zv::SnapshotManager>(*repo, engine_ws(), data());
    const auto start = std::chrono::steady_clock::now();
    manager->load_stat_cache(stat_cache);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    make_domain();
    return {saving.count(), took.count()};
  }
  // The inode of every file of the engine's work tree, by path.
  std::unordered_map<std::string, ino_t> inodes() const {
    std::unordered_map<std::string, ino_t> out;
    for (const auto& e : fs::recursive_directory_iterator(engine_ws())) {
      struct stat st {};
      if (e.is_regular_file() && ::lstat(e.path().c_str(), &st) == 0) {
        out.emplace(e.path().string(), st.st_ino);
      }
    }
    return out;
  }
  // How many files of `before` stand under another inode now (or are gone).
  int replaced_since(const std::unordered_map<std::string, ino_t>& before) const {
    const auto now = inodes();
    int replaced = 0;
    for (const auto& [path, ino] : before) {
      const auto it = now.find(path);
      replaced += it == now.end() || it->second != ino ? 1 : 0;
    }
    return replaced;
  }
  fs::path git_ws() const { return root / "ws-git"; }

  bool ready(benchmark::State& state) const {
    if (tree[0].empty() || tree[0] == tree[1] || tree[0] != git_tree[0] || tree[1] != git_tree[1]) {
      state.SkipWithError("the two sides do not hold the same trees");
      return false;
    }
    return true;
  }
  // The tree a walk that remembers nothing finds.
  static std::string fresh_walk(zv::SnapshotManager& checker) {
    checker.stat_cache().clear();
    auto made = checker.create_snapshot();
    return made ? *made : "";
  }
};

enum class Engine { TookTheSnapshots, Restarted };

// `engine(target)` moves the engine's work tree to `tree[target]` and returns the tree it
// reports afterwards (or the target itself when it reports none).
void run_rounds(benchmark::State& state, Sides& sides, Engine which,
                const std::function<std::string(int target)>& engine) {
  if (!sides.ready(state)) return;
  Interleaved rounds;
  int target = 1;
  for (auto _ : state) {
    // Untimed: the iteration time is the engine's restore alone.
    if (which == Engine::Restarted) {
      const auto [save_s, load_s] = sides.restart_engine();
      state.counters["save_ms"] = save_s * 1000;
      state.counters["load_ms"] = load_s * 1000;
    }
    const auto before = sides.inodes();
    std::string reported;
    bool git_ok = false;
    rounds.engine([&] { reported = engine(target); });
    rounds.git([&] { git_ok = sides.git->read_tree(sides.tree[target]); });
    state.SetIterationTime(rounds.last_engine_seconds());
    const std::string& want = sides.tree[target];
    if (reported != want || !git_ok || Sides::fresh_walk(*sides.engine_checker) != want ||
        Sides::fresh_walk(*sides.git_checker) != want) {
      state.SkipWithError("the work trees do not hold the target tree");
      break;
    }
    const int replaced = sides.replaced_since(before);
    state.counters["replaced"] = replaced;
    if (replaced != kDiffering) {
      state.SkipWithError("the engine replaced files that did not differ (or missed some)");
      break;
    }
    target = 1 - target;
  }
  rounds.report(state);
}

// The timeline's `restore_snapshot`: the restore, then the tree of what it left.
void restore_rounds(benchmark::State& state, Engine which) {
  Sides sides;
  run_rounds(state, sides, which, [&](int target) -> std::string {
    const zv::TimelineMethods timeline(sides.manager, sides.db);
    auto answer = timeline.restore_snapshot(
        zv::Json{{"tree_hash", sides.tree[target]}, {"context", {{"agent_run_id", "r1"}}}});
    return answer ? answer->at("current_snapshot").get<std::string>() : "";
  });
}

void checkout_rounds(benchmark::State& state, Engine which) {
  Sides sides;
  run_rounds(state, sides, which, [&](int target) -> std::string {
    auto out = sides.domain->checkout_snapshot(sides.snapshot_id[target], zv::CheckoutRevert{});
    return out ? out->restored_tree_hash : "";
  });
}

void BM_RestoreSnapshotVsGit(benchmark::State& state) {
  restore_rounds(state, Engine::TookTheSnapshots);
}
void BM_CheckoutSnapshotVsGit(benchmark::State& state) {
  checkout_rounds(state, Engine::TookTheSnapshots);
}
void BM_RestoreSnapshotInARestartedEngineVsGit(benchmark::State& state) {
  restore_rounds(state, Engine::Restarted);
}
void BM_CheckoutSnapshotInARestartedEngineVsGit(benchmark::State& state) {
  checkout_rounds(state, Engine::Restarted);
}

BENCHMARK(BM_RestoreSnapshotVsGit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CheckoutSnapshotVsGit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RestoreSnapshotInARestartedEngineVsGit)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_CheckoutSnapshotInARestartedEngineVsGit)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
