// Speed of the snapshot diff text on large files: scattered edits, a complete rewrite (where
// dropping lines unique to one side keeps the search trivial) and many random edits.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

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

}  // namespace
