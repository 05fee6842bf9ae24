// The cost of reaching the one database thread: the round trip of an operation that does
// nothing, and single-row inserts through a repository where each insert is its own call and
// commits on its own (WAL, synchronous NORMAL, no enclosing transaction).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "storage/repositories/objective_repo.hpp"
#include "storage/sqlite.hpp"

namespace {

using namespace zv;

// A real zevirodev.db in a scratch directory, removed with the directory at the end.
struct ScratchDb {
  std::filesystem::path dir;
  std::shared_ptr<AsyncDb> db;

  ScratchDb() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    if (auto opened = sqlite::create_shared_db(dir / "zevirodev.db", /*remote=*/false)) {
      db = std::move(*opened);
    }
  }
  ~ScratchDb() {
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

void BM_EmptyCallRoundTrip(benchmark::State& state) {
  ScratchDb scratch;
  if (!scratch.db) {
    state.SkipWithError("database did not open");
    return;
  }
  for (auto _ : state) {
    auto done = scratch.db->call([](db::Connection&) {});
    if (!done) {
      state.SkipWithError(done.error().display().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyCallRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SingleRowInserts(benchmark::State& state) {
  ScratchDb scratch;
  if (!scratch.db) {
    state.SkipWithError("database did not open");
    return;
  }
  const std::int64_t rows = state.range(0);
  std::int64_t serial = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < rows; ++i) {
      Objective objective = Objective::make("objective " + std::to_string(serial++));
      auto inserted = scratch.db->call([objective = std::move(objective)](db::Connection& c) {
        return ObjectiveRepo::insert(c, objective);
      });
      if (!inserted) {
        state.SkipWithError(inserted.error().display().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_SingleRowInserts)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
