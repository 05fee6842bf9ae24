// The store's whole-table reads and the narrative export's per-row lookups, and reading many
// records from one JSON text: all must stay linear in the number of rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "storage/repositories/agent_run_repo.hpp"
#include "storage/repositories/change_set_repo.hpp"
#include "storage/repositories/mutation_window_repo.hpp"
#include "storage/repositories/objective_repo.hpp"
#include "storage/repositories/snapshot_import_repo.hpp"
#include "storage/repositories/snapshot_repo.hpp"
#include "storage/repositories/thread_repo.hpp"
#include "storage/sqlite.hpp"

namespace {

using namespace zv;

// A scratch database, removed with its directory at the end.
struct ScratchDb {
  std::filesystem::path dir;
  std::shared_ptr<AsyncDb> db;

  // Opens an empty database in a fresh directory and leaves the filling to each benchmark. mkdtemp
  // edits its argument in place, hence the named, writable string.
  ScratchDb() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    db = *sqlite::create_shared_db(dir / "zevirodev.db", /*remote=*/false);
  }
  ~ScratchDb() {
    // Gives up the database handle before the files go; the error_code keeps remove_all from
    // throwing out of the destructor.
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

void BM_ObjectiveListOverRows(benchmark::State& state) {
  ScratchDb scratch;
  const auto rows = state.range(0);
  (void)scratch.db->call([rows](db::Connection c) -> Result<void> {
    // One transaction for all rows, so the setup does not pay for a commit per insert.
    ZV_TRY(c.exec_batch("BEGIN"));
    for (std::int64_t i = 0; i < rows; ++i) {
      Objective o = Objective::make("objective " + std::to_string(i));
      // Gives each row metadata of its own, so that the list is not measured on default metadata
      // alone.
      o.metadata = Json{{"index", i}};
      ZV_TRY(ObjectiveRepo::insert(c, o));
    }
    return c.exec_batch("COMMIT");
  });
  for (auto _ : state) {
    auto list = scratch.db->call([](db::Connection c) { return ObjectiveRepo::list(c); });
    benchmark::DoNotOptimize(list);
  }
  // Items are rows, so the reported rate should stay about level when the row count grows; a
  // falling rate means the read is no longer linear.
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ObjectiveListOverRows)->Arg(10000)->Unit(benchmark::kMillisecond);

// The narrative export's shape: per run its thread, snapshots and windows, per window its
// change sets, per snapshot its imports.
void BM_ExportShapedLookups(benchmark::State& state) {
  ScratchDb scratch;
  const auto runs = state.range(0);
  // Keeps the inserted runs in memory, so the timed part begins with the lookups and does not
  // include listing the runs.
  std::vector<AgentRun> stored;
  (void)scratch.db->call([&](db::Connection c) -> Result<void> {
    ZV_TRY(c.exec_batch("BEGIN"));
    const Objective o = Objective::make("goal");
    ZV_TRY(ObjectiveRepo::insert(c, o));
    const Thread t = Thread::make(o.id, "main");
    ZV_TRY(ThreadRepo::insert(c, t));
    for (std::int64_t i = 0; i < runs; ++i) {
      const AgentRun run = AgentRun::make(t.id, "agent");
      ZV_TRY(AgentRunRepo::insert(c, run));
      Snapshot s = Snapshot::make("tree" + std::to_string(i));
      // Links the snapshot to its run; list_by_run is asked for this id in the timed loop.
      s.agent_run_id = run.id;
      ZV_TRY(SnapshotRepo::insert(c, s));
      const MutationWindow w = MutationWindow::make("exec", s.id, run.id);
      ZV_TRY(MutationWindowRepo::insert(c, w));
      ChangeSet cs = ChangeSet::make(w.id, "file.txt", "modify");
      cs.content_after = "content";
      ZV_TRY(ChangeSetRepo::insert(c, cs));
      stored.push_back(run);
    }
    return c.exec_batch("COMMIT");
  });
  for (auto _ : state) {
    // All lookups of a pass share one database call, so the cost of entering the call is paid once
    // and not per lookup.
    auto count = scratch.db->call([&](db::Connection c) -> Result<std::size_t> {
      std::size_t n = 0;
      for (const AgentRun& run : stored) {
        // has_value adds 1 for a thread that was found. With 1 for the snapshot and 2 for the
        // window and its change set, a run contributes 4, so 1,000 runs give 4,000.
        n += ZV_TRY(ThreadRepo::get(c, run.thread_id)).has_value();
        for (const Snapshot& s : ZV_TRY(SnapshotRepo::list_by_run(c, run.id))) {
          n += ZV_TRY(SnapshotImportRepo::list_by_snapshot(c, s.id)).size() + 1;
        }
        for (const MutationWindow& w : ZV_TRY(MutationWindowRepo::list_by_run(c, run.id))) {
          n += ZV_TRY(ChangeSetRepo::list_by_window(c, w.id)).size() + 1;
        }
      }
      return n;
    });
    benchmark::DoNotOptimize(count);
  }
  // Counts runs, not single queries, as the items.
  state.SetItemsProcessed(state.iterations() * runs);
}
BENCHMARK(BM_ExportShapedLookups)->Arg(1000)->Unit(benchmark::kMillisecond);

// The text is built once before the loop, so only parsing it and filling the records is timed.
void BM_ReadRecordsFromText(benchmark::State& state) {
  OrderedJson list = OrderedJson::array();
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    ChangeSet cs = ChangeSet::make("window", "src/file" + std::to_string(i) + ".txt", "modify");
    cs.content_before = std::string(200, 'a');
    cs.content_after = std::string(200, 'b');
    // The line breaks in the diff become escapes in the JSON text, so the reader also has to
    // decode strings and cannot just copy them.
    cs.diff = "@@ -1 +1 @@\n-" + std::string(20, 'a') + "\n+" + std::string(20, 'b') + "\n";
    list.push_back(record_to_ordered_json(cs));
  }
  const std::string text = write_json(list);
  for (auto _ : state) {
    auto records = read_record_text<std::vector<ChangeSet>>(text);
    benchmark::DoNotOptimize(records);
  }
  // The rate is taken over the JSON text's size, not over the size of the decoded records.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecordsFromText)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
