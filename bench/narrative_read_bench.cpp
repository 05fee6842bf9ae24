// The narrative read methods on large tables, called through the method group: the paged lists
// read every matching row per call, and the graph sorts every window × change-set row.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rpc/methods/zevirodev_methods.hpp"
#include "storage/repositories/agent_run_repo.hpp"
#include "storage/repositories/change_set_repo.hpp"
#include "storage/repositories/mutation_window_repo.hpp"
#include "storage/repositories/objective_repo.hpp"
#include "storage/repositories/thread_repo.hpp"
#include "storage/sqlite.hpp"

namespace {

using namespace zv;

// A scratch database filled once by `fill` in one transaction, removed at the end.
struct FilledDb {
  std::filesystem::path dir;
  std::shared_ptr<AsyncDb> db;

  template <class Fill>
  explicit FilledDb(Fill fill) {
    // mkdtemp replaces the trailing X characters in the string itself, so it needs a writable
    // buffer; `pattern` is therefore a named, non-const string, not a temporary.
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    db = *sqlite::create_shared_db(dir / "zevirodev.db", /*remote=*/false);
    (void)db->call([&](db::Connection c) -> Result<void> {
      // Without the explicit BEGIN, SQLite would commit every insert on its own, and filling
      // 100,000 rows would take far longer. ZV_TRY leaves the lambda at the first failed step, so
      // COMMIT is reached only when `fill` succeeded.
      ZV_TRY(c.exec_batch("BEGIN"));
      ZV_TRY(fill(c));
      return c.exec_batch("COMMIT");
    });
  }
  ~FilledDb() {
    // Drops this handle on the database before its directory is deleted. The error_code overload
    // of remove_all keeps the destructor from throwing.
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Calls one read method of ZevirodevMethods through a member pointer, so that the three benchmarks
// share the loop. The method takes its Json by value, so each iteration also pays for a copy of
// `params`.
void run_method(benchmark::State& state, const FilledDb& filled,
                Result<Json> (ZevirodevMethods::*method)(Json) const, const Json& params) {
  const ZevirodevMethods methods(filled.db, nullptr);
  for (auto _ : state) {
    Result<Json> answer = (methods.*method)(params);
    if (!answer) state.SkipWithError(answer.error().display().c_str());
    benchmark::DoNotOptimize(answer);
  }
}

// Offset 99,900 into 100,000 objectives leaves at most 100 rows to return, so nearly all the work
// is in getting past the rows before them.
void BM_ListObjectivesDeepOffset(benchmark::State& state) {
  const FilledDb filled([](db::Connection c) -> Result<void> {
    for (int i = 0; i < 100000; ++i) {
      ZV_TRY(ObjectiveRepo::insert(c, Objective::make("objective " + std::to_string(i))));
    }
    return {};
  });
  run_method(state, filled, &ZevirodevMethods::list_objectives, Json{{"offset", 99900}});
}
BENCHMARK(BM_ListObjectivesDeepOffset)->Unit(benchmark::kMillisecond);

// All 100,000 threads hang off one objective, and the empty parameter object sets neither a filter
// nor a page.
void BM_ListAllThreads(benchmark::State& state) {
  const FilledDb filled([](db::Connection c) -> Result<void> {
    const Objective o = Objective::make("goal");
    ZV_TRY(ObjectiveRepo::insert(c, o));
    for (int i = 0; i < 100000; ++i) {
      ZV_TRY(ThreadRepo::insert(c, Thread::make(o.id, "thread " + std::to_string(i))));
    }
    return {};
  });
  run_method(state, filled, &ZevirodevMethods::list_threads, Json::object());
}
BENCHMARK(BM_ListAllThreads)->Unit(benchmark::kMillisecond);

// Builds 10,000 threads with one run each, then 100,000 windows with 3 change sets each, which
// gives the graph 300,000 window and change-set pairs to order.
void BM_GraphOverManyWindows(benchmark::State& state) {
  const FilledDb filled([](db::Connection c) -> Result<void> {
    const Objective o = Objective::make("goal");
    ZV_TRY(ObjectiveRepo::insert(c, o));
    std::vector<std::string> runs;
    for (int i = 0; i < 10000; ++i) {
      const Thread t = Thread::make(o.id, "thread " + std::to_string(i));
      ZV_TRY(ThreadRepo::insert(c, t));
      const AgentRun run = AgentRun::make(t.id, "agent");
      ZV_TRY(AgentRunRepo::insert(c, run));
      runs.push_back(run.id);
    }
    for (int i = 0; i < 100000; ++i) {
      // The modulo deals the windows out in turn, ten to each run: run 0 gets windows 0, 10,000,
      // 20,000 and so on up to 90,000. Neighbouring rows therefore belong to different runs.
      const MutationWindow w = MutationWindow::make("exec", "before", runs[i % runs.size()]);
      ZV_TRY(MutationWindowRepo::insert(c, w));
      for (int k = 0; k < 3; ++k) {
        ZV_TRY(ChangeSetRepo::insert(
            c, ChangeSet::make(w.id, "src/file" + std::to_string(k) + ".txt", "modify")));
      }
    }
    return {};
  });
  run_method(state, filled, &ZevirodevMethods::get_zevirodev_graph, Json::object());
}
BENCHMARK(BM_GraphOverManyWindows)->Unit(benchmark::kMillisecond);

}  // namespace
