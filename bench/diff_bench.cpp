// Speed of the diff texts on large files: scattered edits, a complete rewrite (where dropping
// lines unique to one side keeps the search trivial), many random edits, and a file whose lines
// were reordered (where the search runs into its cost bound) side by side with
// `git diff --no-index` of the same two files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "git_side_by_side.hpp"
#include "mutation/changeset.hpp"
#include "reordered_lines.hpp"
#include "shadow_git/snapshot_diff.hpp"

namespace {

std::vector<std::string> numbered_lines(int count, std::mt19937& rng) {
  std::vector<std::string> lines;
  lines.reserve(count);
  // Repeated lines, as in real sources (braces, blank lines), keep the search non-trivial.
  for (int i = 0; i < count; ++i)
    lines.push_back("line " + std::to_string(rng() % (count / 2 + 1)) + "\n");
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

std::string with_edits(std::vector<std::string> lines, int edits, std::mt19937& rng) {
  for (int k = 0; k < edits; ++k)
    lines[rng() % lines.size()] = "edited " + std::to_string(k) + "\n";
  return join(lines);
}

void BM_ScatteredEdits(benchmark::State& state) {
  std::mt19937 rng(1);
  const auto lines = numbered_lines(static_cast<int>(state.range(0)), rng);
  const std::string old_text = join(lines);
  const std::string new_text = with_edits(lines, static_cast<int>(state.range(1)), rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zv::snapshot_unified_diff(old_text, new_text, "f", "f"));
  }
}
BENCHMARK(BM_ScatteredEdits)
    ->Args({10000, 100})
    ->Args({50000, 5000})
    ->Unit(benchmark::kMillisecond);

void BM_CompleteRewrite(benchmark::State& state) {
  std::mt19937 rng(2);
  const std::string old_text = join(numbered_lines(static_cast<int>(state.range(0)), rng));
  std::string new_text;
  for (int i = 0; i < state.range(0); ++i) new_text += "rewritten " + std::to_string(i) + "\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(zv::snapshot_unified_diff(old_text, new_text, "f", "f"));
  }
}
BENCHMARK(BM_CompleteRewrite)->Arg(100000)->Unit(benchmark::kMillisecond);

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// (lines, printer: 0 the snapshot diff text, 1 the change-set text). Each round the engine
// reads both files and prints the diff of the shuffled lines against the sorted ones; git runs
// `git diff --no-index` on the same two files.
void BM_ReorderedLinesVsGitDiff(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "zv-diff-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const auto text = zv::bench::reordered_lines(static_cast<int>(state.range(0)));
  std::ofstream(root / "shuffled.txt", std::ios::binary) << text.shuffled;
  std::ofstream(root / "sorted.txt", std::ios::binary) << text.sorted;
  const bool change_set = state.range(1) != 0;

  zv::bench::Interleaved rounds;
  std::size_t diff_bytes = 0;
  for (auto _ : state) {
    rounds.engine([&] {
      const std::string old_text = read_file(root / "shuffled.txt");
      const std::string new_text = read_file(root / "sorted.txt");
      const std::string diff = change_set
                                   ? zv::changeset::generate_unified_diff(old_text, new_text, "f")
                                   : zv::snapshot_unified_diff(old_text, new_text, "f", "f");
      diff_bytes = diff.size();
    });
    rounds.git([&] {
      zv::bench::git_diff_no_index(root / "shuffled.txt", root / "sorted.txt", root / "home");
    });
    state.SetIterationTime(rounds.last_engine_seconds());
  }
  rounds.report(state);
  state.counters["diff_bytes"] = static_cast<double>(diff_bytes);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
BENCHMARK(BM_ReorderedLinesVsGitDiff)
    ->ArgsProduct({{20'000, 50'000, 100'000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

}  // namespace
