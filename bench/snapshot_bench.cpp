// Snapshots of an unchanged workspace and one restore of the same tree, for three workspace
// shapes: many small files, few large files, and very many tiny files in many directories.
// Peak RSS (KiB) is reported as a counter, since every file's bytes pass through memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"

namespace {

namespace fs = std::filesystem;

struct Workspace {
  fs::path root;
  std::optional<zv::SnapshotManager> manager;

  Workspace(int files, std::size_t bytes, int dirs) {
    std::string tmpl = (fs::temp_directory_path() / "zv-snapshot-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    const std::string content(bytes, 'x');
    for (int i = 0; i < files; ++i) {
      const fs::path dir = root / "ws" / ("d" + std::to_string(i % dirs));
      fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i))) << content << i;
    }
    auto repo = zv::ShadowRepository::init(root / "data" / "shadow");
    manager.emplace(std::move(*repo), root / "ws", root / "data");
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

double peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss);
}

void BM_CreateSnapshotUnchanged(benchmark::State& state) {
  Workspace ws(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)),
               static_cast<int>(state.range(2)));
  if (!ws.manager->create_snapshot()) state.SkipWithError("first snapshot failed");
  for (auto _ : state) {
    auto tree = ws.manager->create_snapshot();
    benchmark::DoNotOptimize(tree);
  }
  state.counters["peak_rss_kib"] = peak_rss_kib();
}

void BM_RestoreSnapshot(benchmark::State& state) {
  Workspace ws(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)),
               static_cast<int>(state.range(2)));
  auto tree = ws.manager->create_snapshot();
  if (!tree) state.SkipWithError("snapshot failed");
  for (auto _ : state) {
    auto restored = ws.manager->restore_snapshot(*tree);
    benchmark::DoNotOptimize(restored);
  }
  state.counters["peak_rss_kib"] = peak_rss_kib();
}

// (files, bytes per file, directories)
#define ZV_SHAPES                        \
  Args({10000, 10 * 1024, 100})          \
      ->Args({100, 10 * 1024 * 1024, 1}) \
      ->Args({100000, 100, 1000})        \
      ->Unit(benchmark::kMillisecond)    \
      ->Iterations(3)

BENCHMARK(BM_CreateSnapshotUnchanged)->ZV_SHAPES;
BENCHMARK(BM_RestoreSnapshot)->ZV_SHAPES;

}  // namespace
