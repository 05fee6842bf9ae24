// Snapshot merges side by side with `git merge-tree --write-tree` on the same generated history,
// interleaved round by round: 10,000 files of 10 KiB in 100 folders, a base snapshot, an "other"
// snapshot changing 100 files and the merged snapshot changing 100 others (with range(0) of them
// changed differently on both sides, as conflicts). The engine runs the `withBaseSnapshot` merge
// through its snapshot domain (applied for `mergeSnapshot`, reported for
// `checkSnapshotConflicts`); git merges the two commits of the same trees over their common
// parent. The merged tree ids, or the conflicted paths, are checked equal; iteration time is the
// engine's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "domains/snapshot_domain.hpp"
#include "git_side_by_side.hpp"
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
constexpr int kChangedPerSide = 100;

fs::path file_path(const fs::path& ws, int i) {
  return ws / ("d" + std::to_string(i % kFolders)) / ("f" + std::to_string(i));
}

// File `i` as version `version` of the history: one tagged line, then 10 KiB of filler.
void write_version(const fs::path& ws, int i, int version) {
  std::ofstream(file_path(ws, i), std::ios::binary)
      << "file " << i << " version " << version << "\n"
      << std::string(10 * 1024, 'x');
}

// The engine's snapshot domain and a plain git directory over one generated work tree, holding
// the same three snapshots: base, other (files 0..99 changed) and ours (files 100..199 changed,
// files 0..conflicts-1 changed differently from other).
class MergeSides {
 public:
  explicit MergeSides(int conflicts) {
    std::string tmpl = (fs::temp_directory_path() / "zv-merge-vs-git-bench-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    for (int d = 0; d < kFolders; ++d) fs::create_directories(ws() / ("d" + std::to_string(d)));
    for (int i = 0; i < kFiles; ++i) write_version(ws(), i, 0);

    const fs::path data = root_ / "data";
    auto repo = zv::ShadowRepository::init(data / "shadow");
    db_ = *zv::sqlite::create_shared_db(data / "zevirodev.db", /*remote=*/true);
    auto shadow = std::make_shared<zv::ShadowRepository>(*repo);
    auto manager = std::make_shared<zv::SnapshotManager>(*repo, ws(), data);
    domain_.emplace(manager, shadow, db_, ws(), "env-bench",
                    std::make_shared<zv::TraceRecorder>(db_, "env-bench"), data / "archives",
                    "ostrel-narrative@localhost",
                    std::make_shared<const zv::DataDirectory>(
                        zv::open_data_directory(data, zv::DataDirOrigin::Named).value()));
    git_.emplace(root_ / "git", ws(), root_ / "home");

    const auto base = snapshot("base", std::nullopt);
    for (int i = 0; i < kChangedPerSide; ++i) write_version(ws(), i, 1);
    const auto other = snapshot("other", base.commit);
    for (int i = 0; i < kChangedPerSide; ++i) write_version(ws(), i, i < conflicts ? 3 : 0);
    for (int i = kChangedPerSide; i < 2 * kChangedPerSide; ++i) write_version(ws(), i, 2);
    const auto ours = snapshot("ours", base.commit);
    if (base.id.empty() || other.id.empty() || ours.id.empty()) return;

    strategy_ = zv::MergeWithBaseSnapshot{other.id, base.id};
    ours_id_ = ours.id;
    git_merge_ = "merge-tree --write-tree --name-only --no-messages " + ours.commit + " " +
                 other.commit + " || true";
  }
  ~MergeSides() {
    domain_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool ready() const { return !ours_id_.empty(); }

  // The merged tree id when clean, else the conflicted paths, one a line.
  std::string engine_merge(zv::MergeWrite write) const {
    auto out = domain_->merge_snapshot(ours_id_, strategy_, write);
    if (!out) return "error: " + out.error().display();
    if (out->merge.clean) return out->merge.tree;
    std::string paths;
    for (const auto& conflict : out->merge.conflicts) paths += conflict.path + "\n";
    return paths;
  }
  std::string git_merge() const {
    std::istringstream lines(git_->run(git_merge_));
    std::string tree;
    std::getline(lines, tree);
    std::vector<std::string> conflicted;
    for (std::string line; std::getline(lines, line) && !line.empty();) {
      if (conflicted.empty() || conflicted.back() != line) conflicted.push_back(line);
    }
    if (conflicted.empty()) return tree;
    std::string paths;
    for (const auto& path : conflicted) paths += path + "\n";
    return paths;
  }

 private:
  struct Snapshot {
    std::string id;      // the engine's snapshot id; "" when the two sides' trees differ
    std::string commit;  // git's commit of the same tree
  };

  fs::path ws() const { return root_ / "ws"; }

  Snapshot snapshot(const std::string& name, const std::optional<std::string>& parent) {
    auto made = domain_->create_snapshot("r1", "t1", name, std::nullopt);
    const std::string tree = git_->snapshot();
    if (!made || made->tree_hash != tree) return {};
    const std::string parents = parent ? " -p " + *parent : "";
    const std::string commit =
        git_->run("-c user.name=bench -c user.email=bench@localhost commit-tree " + tree + parents +
                  " -m " + name);
    return Snapshot{commit.empty() ? "" : made->snapshot_id, commit};
  }

  fs::path root_;
  std::shared_ptr<zv::AsyncDb> db_;
  std::optional<zv::SnapshotDomain> domain_;
  std::optional<GitSide> git_;
  zv::MergeStrategy strategy_;
  std::string ours_id_;
  std::string git_merge_;
};

void run_rounds(benchmark::State& state, zv::MergeWrite write) {
  const MergeSides sides(static_cast<int>(state.range(0)));
  if (!sides.ready()) {
    state.SkipWithError("the two sides hold different trees");
    return;
  }
  Interleaved rounds;
  for (auto _ : state) {
    std::string engine;
    std::string git;
    rounds.engine([&] { engine = sides.engine_merge(write); });
    rounds.git([&] { git = sides.git_merge(); });
    if (engine.empty() || engine != git) {
      state.SkipWithError(("results differ: engine " + engine + ", git " + git).c_str());
      return;
    }
    state.SetIterationTime(rounds.last_engine_seconds());
  }
  rounds.report(state);
}

// `mergeSnapshot` withBaseSnapshot; range(0) conflicting files (0: a clean merge).
void BM_MergeSnapshotVsGit(benchmark::State& state) { run_rounds(state, zv::MergeWrite::Apply); }

// `checkSnapshotConflicts` withBaseSnapshot; range(0) conflicting files.
void BM_CheckConflictsVsGit(benchmark::State& state) {
  run_rounds(state, zv::MergeWrite::ReportOnly);
}

BENCHMARK(BM_MergeSnapshotVsGit)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_CheckConflictsVsGit)
    ->Arg(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
