// The engine's snapshot and restore side by side with plain git on the same generated work tree,
// interleaved round by round: `add -A && write-tree` with a warm index for snapshots,
// `read-tree -m -u` for a restore of the current tree, and both with nothing stored yet for a
// first snapshot (one of them of a single 1 GiB file, with the engine's peak resident memory).
// Reports the medians of both sides and engine / git; iteration time is the engine's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "git_side_by_side.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"

namespace {

namespace fs = std::filesystem;
using zv::bench::GitSide;
using zv::bench::Interleaved;

std::string file_content(std::size_t bytes, std::int64_t i) {
  std::string content(bytes, 'x');
  const std::string tag = std::to_string(i) + "\n";
  content.replace(0, std::min(tag.size(), bytes), tag.substr(0, bytes));
  return content;
}

// Writes file_content(bytes, i) a piece at a time, so that a file of a GiB costs the benchmark
// no GiB of its own memory.
void write_content(const fs::path& path, std::size_t bytes, std::int64_t i) {
  constexpr std::size_t kPiece = 1024 * 1024;
  std::ofstream out(path, std::ios::binary);
  const std::string first = file_content(std::min(bytes, kPiece), i);
  out << first;
  const std::string rest(kPiece, 'x');
  for (std::size_t written = first.size(); written < bytes; written += kPiece) {
    out.write(rest.data(), static_cast<std::streamsize>(std::min(kPiece, bytes - written)));
  }
}

// A generated work tree of `files` distinct files of `bytes` bytes spread over `dirs` folders,
// with the engine's data directory and the git directory beside it.
struct SideBySide {
  fs::path root;
  fs::path ws;
  std::optional<zv::SnapshotManager> manager;
  std::optional<GitSide> git;
  int generation = 0;

  SideBySide(std::int64_t files, std::int64_t bytes, std::int64_t dirs) {
    std::string tmpl = (fs::temp_directory_path() / "zv-vs-git-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    ws = root / "ws";
    for (std::int64_t i = 0; i < files; ++i) {
      const fs::path dir = ws / ("d" + std::to_string(i % dirs));
      if (i < dirs) fs::create_directories(dir);
      write_content(dir / ("f" + std::to_string(i)), static_cast<std::size_t>(bytes), i);
    }
    // Stamps younger than two seconds are never trusted: wait them out, as a real user's files
    // would be older.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    fresh_sides();
  }
  ~SideBySide() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A new shadow repository and a new git directory, neither holding anything yet.
  void fresh_sides() {
    std::error_code ec;
    if (generation > 0) {
      fs::remove_all(root / ("data" + std::to_string(generation)), ec);
      fs::remove_all(root / ("git" + std::to_string(generation)), ec);
    }
    ++generation;
    const fs::path data = root / ("data" + std::to_string(generation));
    auto repo = zv::ShadowRepository::init(data / "shadow");
    manager.emplace(std::move(*repo), ws, data);
    git.emplace(root / ("git" + std::to_string(generation)), ws, root / "home");
  }

  std::string engine_snapshot() {
    auto tree = manager->create_snapshot();
    return tree ? *tree : "";
  }
};

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

// The peak resident memory of this process since the last reset_peak_rss(), in MiB.
double peak_rss_since_reset_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool warm_up(benchmark::State& state, SideBySide& side) {
  const std::string engine = side.engine_snapshot();
  const std::string git = side.git->snapshot();
  if (engine.empty() || engine != git) {
    state.SkipWithError(("trees differ: engine " + engine + ", git " + git).c_str());
    return false;
  }
  return true;
}

// (files, bytes per file, folders): an unchanged work tree.
void BM_UnchangedVsGit(benchmark::State& state) {
  SideBySide side(state.range(0), state.range(1), state.range(2));
  if (!warm_up(state, side)) return;
  Interleaved rounds;
  for (auto _ : state) {
    rounds.engine([&] { benchmark::DoNotOptimize(side.engine_snapshot()); });
    rounds.git([&] { benchmark::DoNotOptimize(side.git->snapshot()); });
    state.SetIterationTime(rounds.last_engine_seconds());
  }
  rounds.report(state);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// One file rewritten (same size, new bytes) before every round.
void BM_OneChangedVsGit(benchmark::State& state) {
  SideBySide side(state.range(0), state.range(1), state.range(2));
  if (!warm_up(state, side)) return;
  Interleaved rounds;
  std::int64_t round = 0;
  for (auto _ : state) {
    std::ofstream(side.ws / "d0" / "f0") << file_content(state.range(1), 1'000'000 + round++);
    std::string engine;
    std::string git;
    rounds.engine([&] { engine = side.engine_snapshot(); });
    rounds.git([&] { git = side.git->snapshot(); });
    if (engine != git) {
      state.SkipWithError("trees differ");
      break;
    }
    state.SetIterationTime(rounds.last_engine_seconds());
  }
  rounds.report(state);
}

// A restore of the tree the work tree already holds.
void BM_RestoreCurrentVsGit(benchmark::State& state) {
  SideBySide side(state.range(0), state.range(1), state.range(2));
  if (!warm_up(state, side)) return;
  const std::string tree = side.engine_snapshot();
  Interleaved rounds;
  for (auto _ : state) {
    rounds.engine([&] { benchmark::DoNotOptimize(side.manager->restore_snapshot(tree)); });
    rounds.git([&] { benchmark::DoNotOptimize(side.git->read_tree(tree)); });
    state.SetIterationTime(rounds.last_engine_seconds());
  }
  rounds.report(state);
}

// The first snapshot: a new shadow repository against a new git directory with no index. Also
// reports the process's peak resident memory during the engine's rounds, which must not follow
// the size of the largest file.
void BM_FirstSnapshotVsGit(benchmark::State& state) {
  SideBySide side(state.range(0), state.range(1), state.range(2));
  Interleaved rounds;
  double peak_mib = 0;
  for (auto _ : state) {
    side.fresh_sides();
    std::string engine;
    std::string git;
    reset_peak_rss();
    rounds.engine([&] { engine = side.engine_snapshot(); });
    peak_mib = std::max(peak_mib, peak_rss_since_reset_mib());
    rounds.git([&] { git = side.git->snapshot(); });
    if (engine.empty() || engine != git) {
      state.SkipWithError("trees differ");
      break;
    }
    state.SetIterationTime(rounds.last_engine_seconds());
  }
  rounds.report(state);
  state.counters["engine_peak_rss_mib"] = peak_mib;
}

BENCHMARK(BM_UnchangedVsGit)
    ->Args({10'000, 10 * 1024, 100})
    ->Args({100'000, 100, 1000})
    ->Args({100, 10 * 1024 * 1024, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_OneChangedVsGit)
    ->Args({10'000, 10 * 1024, 100})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_RestoreCurrentVsGit)
    ->Args({10'000, 10 * 1024, 100})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_FirstSnapshotVsGit)
    ->Args({10'000, 10 * 1024, 100})
    ->Args({100, 10 * 1024 * 1024, 1})
    ->Args({1, 1024 * 1024 * 1024, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
