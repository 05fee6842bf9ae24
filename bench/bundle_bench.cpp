// Snapshot bundles and thread commits: importing a bundle of 1,000 snapshot references (every
// row written in one database closure), exporting and importing one 10,000-file / 100 MB
// snapshot (the time should be git's), and an addCommit that also commits a 5,000-file
// workspace (three git runs, nothing per file in the engine).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "domains/snapshot_domain.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "snapshot_engine.hpp"
#include "storage/sqlite.hpp"
#include "trace/trace_recorder.hpp"

namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in place, so the template has to be a writable local string; the
// returned path holds its own copy of the resulting name.
fs::path temp_root() {
  std::string tmpl = (fs::temp_directory_path() / "zv-bundle-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

struct Engine : zv::bench::SnapshotEngine {
  explicit Engine(const fs::path& root) : SnapshotEngine(root, /*remote=*/true) {}
};

// Each benchmark declares this before its engines, so it is destroyed after them and the tree is
// removed only once they are gone. The error_code overload keeps a failed removal from throwing
// out of the destructor.
struct Scratch {
  fs::path root = temp_root();
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Files go round-robin into at most 100 folders: file 250 lands in d50/f250. The index after the
// filler makes each file's content different, so git stores a blob per file instead of one shared
// blob.
void write_files(const fs::path& dir, int count, std::size_t bytes) {
  const std::string content(bytes, 'x');
  for (int i = 0; i < count; ++i) {
    const fs::path sub = dir / ("d" + std::to_string(i % 100));
    fs::create_directories(sub);
    std::ofstream(sub / ("f" + std::to_string(i))) << content << i << "\n";
  }
}

int sh(const std::string& command) { return std::system(command.c_str()); }

void BM_ImportBundleOfManySnapshotRefs(benchmark::State& state) {
  Scratch scratch;
  Engine source(scratch.root / "source");
  const std::string tree = source.domain->get_tree_hash_for_snapshot(source.snapshot()).value();
  // All the references name the same tree, so the bundle grows in references and hardly in
  // objects, which leaves the import's per-reference work to dominate.
  for (int i = 0; i < state.range(0); ++i) {
    (void)source.shadow->create_ref("refs/snapshots/t1/s" + std::to_string(i), tree);
  }
  const fs::path bundle = scratch.root / "many.bundle";
  // --all puts every reference of the shadow repository in the bundle, the ones just created under
  // refs/snapshots included.
  if (sh("git -C '" + source.shadow->path().string() + "' bundle create -q '" + bundle.string() +
         "' --all 2>/dev/null") != 0) {
    state.SkipWithError("bundle create failed");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh target each round means no import finds the references already there; building it is
    // kept off the clock.
    auto target = std::make_unique<Engine>(scratch.root / ("target" + std::to_string(round++)));
    state.ResumeTiming();
    auto imported = target->domain->add_snapshot_bundle(bundle.string());
    if (!imported) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(imported);
  }
}

void BM_ExportAndImportALargeSnapshot(benchmark::State& state) {
  Scratch scratch;
  Engine source(scratch.root / "source");
  write_files(source.ws, static_cast<int>(state.range(0)),
              static_cast<std::size_t>(state.range(1)));
  const std::string id = source.snapshot();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto target = std::make_unique<Engine>(scratch.root / ("target" + std::to_string(round++)));
    state.ResumeTiming();
    // Export and import are timed as one figure, and the import reads the path the export
    // returned, so a failed export has to leave the loop here.
    auto exported = source.domain->export_snapshot_bundle(id, false, std::nullopt);
    if (!exported) {
      state.SkipWithError("export failed");
      break;
    }
    auto imported = target->domain->add_snapshot_bundle(exported->bundle_path);
    if (!imported) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(imported);
  }
}

void BM_AddCommitWithWorkspaceCommit(benchmark::State& state) {
  Scratch scratch;
  Engine engine(scratch.root);
  const std::string ws = engine.ws.string();
  // The identity is set in the repository itself, so commits work on a machine without a global
  // git user.
  sh("git -C '" + ws + "' init -q && git -C '" + ws + "' config user.name b && git -C '" + ws +
     "' config user.email b@example.com");
  write_files(engine.ws, static_cast<int>(state.range(0)), 16);
  const std::string id = engine.snapshot();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new number each round gives the commit something to record. The temporary stream closes at
    // the end of the statement, so the file is complete before timing resumes.
    std::ofstream(engine.ws / "changing.txt") << round++;
    state.ResumeTiming();
    auto made = engine.domain->add_commit("t1", "bench", {id}, std::nullopt, true);
    // A call that succeeds without a workspace commit hash counts as a failure too, since that
    // commit is what is being measured.
    if (!made || !made->main_repo_commit_hash) state.SkipWithError("commit failed");
    benchmark::DoNotOptimize(made);
  }
}

BENCHMARK(BM_ImportBundleOfManySnapshotRefs)->Arg(1000)->Unit(benchmark::kMillisecond);
// (files, bytes per file): 10,000 files of 10 KiB.
BENCHMARK(BM_ExportAndImportALargeSnapshot)
    ->Args({10000, 10 * 1024})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_AddCommitWithWorkspaceCommit)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
