// The store's narrative data export and import on real database files: which rows the export
// collects and how it reads them, what the import writes, and the foreign-key switch around it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "storage/sqlite.hpp"
#include "support/full_match.hpp"
#include "support/narrative_document.hpp"
#include "trace/own_environment.hpp"
#include "trace/trace_db_fixture.hpp"
#include "trace/trace_store.hpp"
#include "trace/zevirodev_bundle.hpp"
#include "trace/zevirodev_bundle_sample.hpp"
#include "util/time.hpp"

namespace zv {
namespace {

// The lambda takes its own copy of env, so the work handed to the database holds no reference to
// the caller's string. A failed export comes back as the error of the Result, which lets a test
// look at the message itself.
Result<ZevirodevDataBundle> export_from(AsyncDb& db, const std::string& env = "env-test") {
  return db.call([env](db::Connection& c) { return TraceStore::export_zevirodev_data(c, env); });
}

// The bundle is taken by value and moved into the lambda, which then owns it for as long as the
// import runs. A caller that passes a named bundle keeps its own copy, so it can import it again
// or compare against it afterwards.
Result<ZevirodevDataSummary> import_into(AsyncDb& db, ZevirodevDataBundle bundle) {
  return db.call([bundle = std::move(bundle)](db::Connection& c) {
    return TraceStore::import_zevirodev_data(c, bundle);
  });
}

// Tests start from the base fixture's database with env-test registered in it. They also count on
// an objective o and a thread t being there already: seed_history refers to t without inserting
// it, and the expected export lists both.
class ZevirodevDataTest : public testing_trace::TraceDbFixture {
 protected:
  void SetUp() override {
    TraceDbFixture::SetUp();
    // Comes after the base set-up because it needs db_. This row is what an export of env-test
    // returns as its environment. GoogleTest skips the test body when an assertion like this one
    // fails in SetUp.
    ASSERT_TRUE(register_own_environment(*db_, "env-test", false).has_value());
  }

  // A failed export is recorded as a non-fatal failure and the caller gets an empty bundle. The
  // error is looked at only when the expectation fails, since GoogleTest does not evaluate
  // streamed operands of a passing check.
  ZevirodevDataBundle exported(const std::string& env = "env-test") {
    auto b = export_from(*db_, env);
    EXPECT_TRUE(b.has_value()) << b.error().display();
    return b.value_or(ZevirodevDataBundle{});
  }
  Result<ZevirodevDataSummary> import(ZevirodevDataBundle b) { return import_into(*db_, b); }

  // The bundle a document reads as (the reader the unified import uses).
  static ZevirodevDataBundle read(const std::string& text) {
    // Handles failure as exported does: an unreadable document gives an empty bundle, so a later
    // mismatch in the same test may merely follow from the parse error recorded here.
    auto b = read_record_text<ZevirodevDataBundle>(text);
    EXPECT_TRUE(b.has_value()) << b.error().display();
    return b.value_or(ZevirodevDataBundle{});
  }

  // Comparing two of these maps checks the size of each narrative table in one expectation. It
  // sees counts and not contents: a row changed in place leaves the map equal, so stored values
  // need queries of their own.
  std::map<std::string, std::string> row_counts() {
    std::map<std::string, std::string> out;
    // The list names of the document serve directly as table names in the SQL, so a list whose
    // table is called something else would make this query fail.
    for (const std::string_view table : zv::testing::kNarrativeLists)
      out[std::string(table)] = scalar("SELECT count(*) FROM " + std::string(table));
    return out;
  }

  // Rows other than the engine's own would write them: several runs, traces and anchors whose
  // selection and reading the export decides.
  void seed_history() {
    exec(R"SQL(
      PRAGMA foreign_keys = OFF;
      INSERT INTO environments (id, name, created_at, updated_at) VALUES
        ('other', 'other', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
      INSERT INTO objectives (id, description, created_at, updated_at, metadata) VALUES
        ('o2', 'second', '2024-01-02T00:00:00+00:00', '2024-01-02T00:00:00+00:00', '{"z":1,"a":0}');
      INSERT INTO threads (id, objective_id, name, created_at, updated_at) VALUES
        ('t2', 'o2', 'n2', '2024-01-02T00:00:00+00:00', '2024-01-02T00:00:00+00:00');
      INSERT INTO agent_runs (id, thread_id, agent_name, status, started_at, ended_at) VALUES
        ('r1', 't', 'a', 'completed', '2024-02-01T00:00:01+00:00', 'garbage'),
        ('r2', 't', 'a', 'paused', '2024-02-01T00:00:02+00:00', NULL),
        ('r3', 't2', 'a', 'failed', '2024-02-01T00:00:03+00:00', '2024-02-02T00:00:00+00:00'),
        ('r4', 't', 'a', 'active', '2024-02-01T00:00:04+00:00', NULL),
        ('r5', 'missing', 'a', 'active', '2024-02-01T00:00:05+00:00', NULL),
        ('r6', 't', 'a', 'active', '2024-02-01T00:00:06+00:00', NULL);
      INSERT INTO snapshots (id, tree_hash, created_at, agent_run_id, environment_id, deleted_at) VALUES
        ('s1', 'h1', '2024-03-01T00:00:00+00:00', 'r1', 'other', '2024-03-02T00:00:00+00:00'),
        ('s3a', 'h3', '2024-03-01T00:00:03+00:00', 'r3', NULL, NULL),
        ('s3b', 'h3', '2024-03-01T00:00:04+00:00', 'r3', NULL, NULL),
        ('s5', 'h5', '2024-03-01T00:00:05+00:00', 'r5', NULL, NULL),
        ('s0', 'h0', '2024-03-01T00:00:00+00:00', NULL, NULL, NULL);
      INSERT INTO agent_loops (id, agent_run_id, loop_index, status, started_at) VALUES
        ('l5b', 'r5', 2, 'weird', '2024-04-01T00:00:00+00:00'),
        ('l5a', 'r5', 1, 'completed', '2024-04-01T00:00:00+00:00'),
        ('l5x', 'r5', 4294967296, 'active', '2024-04-01T00:00:00+00:00'),
        ('l4', 'r4', 0, 'active', '2024-04-01T00:00:00+00:00');
      INSERT INTO mutation_windows (id, execution_id, snapshot_before, confidence, started_at, agent_run_id) VALUES
        ('w5', 'x', 's5', 'odd', '2024-05-01T00:00:00+00:00', 'r5');
      INSERT INTO change_sets (id, mutation_window_id, file_path, operation, created_at) VALUES
        ('cs5', 'w5', 'f.txt', 'create', '2024-05-01T00:00:01+00:00');
      INSERT INTO snapshot_imports (id, snapshot_id, import_method, imported_at) VALUES
        ('si1', 's1', 'archive', '2024-06-01T00:00:00+00:00');
      INSERT INTO execution_traces (id, execution_id, thread_id, environment_id, started_at, status, trace_data) VALUES
        ('et2', 'r2', 't', 'env-test', '2024-07-01T00:00:02+00:00', 'active',
         '[{"id":"in","operation_type":"fs_write","timestamp":"2024-07-01T00:00:00+00:00","execution_id":"et2","details":{"k":1}}]'),
        ('et3', 'r3', 't2', 'env-test', '2024-07-01T00:00:03+00:00', 'completed', NULL),
        ('et6', 'r6', 't', 'env-test', '2024-07-01T00:00:06+00:00', 'active', '{"not":"a list"}'),
        ('et4', 'r4', 't', 'other', '2024-07-01T00:00:04+00:00', 'active', NULL);
      INSERT INTO trace_records (id, execution_trace_id, operation_type, timestamp, details) VALUES
        ('rec1', 'et2', 'fs_write', '2024-08-01T00:00:01+00:00', '{"b":1,"a":2}'),
        ('rec2', 'et2', 'fs_write', '2024-08-01T00:00:02+00:00', NULL),
        ('rec3', 'et2', 'fs_write', '2024-08-01T00:00:03+00:00', 'not json'),
        ('rec4', 'et4', 'fs_write', '2024-08-01T00:00:04+00:00', '{}'),
        ('rec5', 'gone', 'fs_write', '2024-08-01T00:00:05+00:00', '{}');
      INSERT INTO commits (id, commit_hash, tree_hash, thread_id, message, environment_id, created_at) VALUES
        ('c2', 'ch2', 'h', 't', 'm', 'env-test', '2024-09-01T00:00:02+00:00'),
        ('c1', 'ch1', 'h', 't', 'm', 'env-test', 'not a time'),
        ('cx', 'chx', 'h', 't', 'm', 'other', '2024-09-01T00:00:00+00:00');
      INSERT INTO anchor_tree_refs (id, tree_hash, thread_id, environment_id, is_materialized, created_at, spawn_count, metadata) VALUES
        ('a1', 'h', 't', 'env-test', 2, '2024-10-01T00:00:01+00:00', 2147483647, '{"raw":true}'),
        ('a2', 'h', 't', 'env-test', 0, '2024-10-01T00:00:02+00:00', -1, NULL),
        ('a3', 'h', 't', 'env-test', 0, '2024-10-01T00:00:03+00:00', 2147483648, NULL),
        ('a4', 'h', 't', 'env-test', 4294967296, '2024-10-01T00:00:04+00:00', 0, NULL),
        ('a5', 'h', 't', 'env-test', 'yes', '2024-10-01T00:00:05+00:00', 0, NULL),
        ('ax', 'h', 't', 'other', 0, '2024-10-01T00:00:00+00:00', 0, NULL);
      PRAGMA foreign_keys = ON;
    )SQL");
  }
};

// Keeps order and repeats, so comparing the result with an Ids list checks selection, order and
// duplicates at once.
template <class T, class Key>
std::vector<std::string> keys(const std::vector<T>& list, Key key) {
  std::vector<std::string> out;
  for (const T& element : list) out.push_back(key(element));
  return out;
}
auto by_id = [](const auto& element) { return element.id; };

using Ids = std::vector<std::string>;

TEST_F(ZevirodevDataTest, FreshEngineExportsOnlyItsOwnEnvironmentRow) {
  const ZevirodevDataBundle b = exported();
  EXPECT_EQ(b.version, 1u);
  EXPECT_EQ(b.source_environment_id, "env-test");
  // The export time is text in the database form, with the offset +00:00, whereas the times inside
  // the elements are written with a Z, as the pattern below demands.
  EXPECT_TRUE(b.exported_at.ends_with("+00:00")) << b.exported_at;
  EXPECT_TRUE(parse_db_time(b.exported_at).has_value());
  const std::string text = write_zevirodev_bundle(b);
  // The pattern has to cover the whole document, hence the .* at both ends. It fixes the order of
  // the fields and the null for a missing parent and missing metadata, and leaves the two times
  // open.
  constexpr std::string_view own =
      R"(.*"environments":\[\{"id":"env-test","name":"env-test","mode":"local",)"
      R"("parent_environment_id":null,"created_at":"[^"]+Z","updated_at":"[^"]+Z",)"
      R"("status":"active","metadata":null\}\],"objectives":\[\],.*)";
  EXPECT_TRUE(testing_support::full_match(text, own)) << text;
  // The bundle holds one environment and still equals the default summary, so environments are not
  // part of the counts.
  const ZevirodevDataSummary none{};
  EXPECT_EQ(ZevirodevDataSummary::of(b), none);

  // The flag decides the mode: false gave "local" for env-test above, true gives "remote" here.
  // With two environments registered, each export still returns just the row of the id it was
  // asked for.
  ASSERT_TRUE(register_own_environment(*db_, "env-r", true).has_value());
  ASSERT_EQ(exported("env-r").environments.size(), 1u);
  EXPECT_EQ(exported("env-r").environments[0].mode, "remote");
  // Only an environment without its row exports no environment.
  EXPECT_TRUE(exported("env-nowhere").environments.empty());
}

TEST_F(ZevirodevDataTest, ExportSelectsRunsAndWhatHangsOffThem) {
  seed_history();
  const ZevirodevDataBundle b = exported();
  // r1 by a soft-deleted snapshot of another environment, r2 by a trace, r3 by both (once),
  // r5 by a snapshot although its thread is missing, r6 by a trace; r4 traces elsewhere only.
  EXPECT_EQ(keys(b.agent_runs, by_id), (Ids{"r1", "r2", "r3", "r5", "r6"}));
  // Threads follow the runs without removing repeats: r1 and r2 give t twice, r3 gives t2, r5
  // gives nothing and r6 gives t again. The objectives behind them appear once each.
  EXPECT_EQ(keys(b.threads, by_id), (Ids{"t", "t", "t2", "t"}));
  EXPECT_EQ(keys(b.objectives, by_id), (Ids{"o", "o2"}));
  // l5a (index 1) comes before l5b (index 2) although they were inserted the other way round. l5x
  // holds 4294967296, one more than 32 bits can take, and l4 hangs off r4, which is not exported.
  EXPECT_EQ(keys(b.agent_loops, by_id), (Ids{"l5a", "l5b"}));  // l5x is past u32
  // A snapshot comes along through its run, whatever its environment or deletion mark: s1 is
  // soft-deleted and belongs to 'other'. s0 has no run and is left out.
  EXPECT_EQ(keys(b.snapshots, by_id), (Ids{"s1", "s3a", "s3b", "s5"}));
  EXPECT_EQ(keys(b.mutation_windows, by_id), (Ids{"w5"}));
  EXPECT_EQ(keys(b.change_sets, by_id), (Ids{"cs5"}));
  EXPECT_EQ(keys(b.snapshot_imports, by_id), (Ids{"si1"}));
  EXPECT_EQ(keys(b.commits, by_id), (Ids{"c2", "c1"}));  // text order: digits before letters
  // The accepted spawn_count ends at 2147483647, held by a1. a2 (-1) and a3 (one more) are
  // dropped, as are a4 and a5 for an is_materialized that is too large or is text; ax belongs to
  // another environment.
  EXPECT_EQ(keys(b.anchor_tree_refs, by_id), (Ids{"a1"}));
  EXPECT_TRUE(b.snapshot_bundle_imports.empty());
  EXPECT_EQ(keys(b.execution_traces, [](const ExecutionTrace& t) { return t.execution_id; }),
            (Ids{"r2", "r3", "r6"}));
  // rec2 has no details at all and is dropped, while rec3 has details that do not parse and is
  // kept. rec4 belongs to a trace of another environment and rec5 to a trace that does not exist.
  EXPECT_EQ(keys(b.trace_records, by_id), (Ids{"rec1", "rec3"}));
  // The numbers match list lengths: 3 is the execution traces and 5 the agent runs. Changing the
  // seeded history means working these out again.
  EXPECT_EQ(ZevirodevDataSummary::of(b), (ZevirodevDataSummary{4, 2, 3, 2, 5}));
}

TEST_F(ZevirodevDataTest, ExportReadsRowsLeniently) {
  seed_history();
  const UtcTime before = utc_now();
  // The indexes below rest on the order checked in the previous test: agent_runs[1] is r2,
  // agent_loops[1] is l5b, commits[1] is c1, and the traces are et2, et3 and et6. A seed row that
  // sorts earlier shifts them.
  const ZevirodevDataBundle b = exported();
  const UtcTime after = utc_now();

  // Status words: lenient on rows (the document then holds only the four words).
  EXPECT_EQ(b.agent_runs[1].status, ZevirodevStatus::Active);          // "paused"
  EXPECT_EQ(b.agent_loops[1].status, ZevirodevStatus::Active);         // "weird"
  EXPECT_EQ(b.mutation_windows[0].confidence, ConfidenceLevel::High);  // "odd"
  // An unreadable required time is the time of reading; an unreadable optional one is absent.
  EXPECT_GE(b.commits[1].created_at, before);
  // The stored text 'not a time' cannot yield a fixed value, so the test brackets it between the
  // clock readings taken before and after the export.
  EXPECT_LE(b.commits[1].created_at, after);
  EXPECT_FALSE(b.agent_runs[0].ended_at.has_value());
  // Metadata: a JSON value for objectives, the stored text for anchors.
  EXPECT_EQ(b.objectives[1].metadata, (Json{{"a", 0}, {"z", 1}}));
  EXPECT_EQ(b.anchor_tree_refs[0].metadata, std::optional<std::string>("{\"raw\":true}"));
  // The stored value is 2, so a non-zero number other than 1 also reads as true.
  EXPECT_TRUE(b.anchor_tree_refs[0].is_materialized);
  EXPECT_EQ(b.anchor_tree_refs[0].spawn_count, 2147483647u);

  // Trace data: parsed records, or none when missing or not a list of records.
  ASSERT_EQ(b.execution_traces[0].records.size(), 1u);
  // The record "in" comes from the trace's own trace_data. The rows rec1 to rec3 name the same
  // trace but end up in the separate trace_records list.
  EXPECT_EQ(b.execution_traces[0].records[0].id, "in");
  EXPECT_TRUE(b.execution_traces[1].records.empty());
  EXPECT_TRUE(b.execution_traces[2].records.empty());
  EXPECT_FALSE(b.execution_traces[1].ended_at.has_value());
  // Trace record rows: the trace row id as execution_id, unreadable details as null.
  EXPECT_EQ(b.trace_records[0].execution_id, "et2");
  EXPECT_EQ(b.trace_records[0].details, (Json{{"a", 2}, {"b", 1}}));
  EXPECT_TRUE(b.trace_records[1].details.is_null());
}

TEST_F(ZevirodevDataTest, ExportFailsWhenAStatementCannotRun) {
  exec("DROP TABLE agent_loops");
  // This snapshot has no agent_run_id, so it leads the export to no run, and the dropped table is
  // not noticed yet.
  exec(
      "INSERT INTO snapshots (id, tree_hash, created_at) VALUES ('s', 'h', "
      "'2024-01-01T00:00:00+00:00')");
  EXPECT_TRUE(export_from(*db_).has_value());  // no run, so no loop statement runs
  // Tying the snapshot to run r makes the export reach a run and ask for its loops. The missing
  // table must then fail the whole export, not just leave the loop list empty.
  exec(R"SQL(
    INSERT INTO agent_runs (id, thread_id, agent_name, started_at) VALUES ('r', 't', 'a', '2024-01-01T00:00:00+00:00');
    UPDATE snapshots SET agent_run_id = 'r';
  )SQL");
  auto b = export_from(*db_);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().display().find("no such table: agent_loops"), std::string::npos)
      << b.error().display();
}

TEST_F(ZevirodevDataTest, EmptyBundleWritesNothingAndCountsZero) {
  const auto before = row_counts();
  const std::string doc = write_zevirodev_bundle(testing_trace::empty_bundle());
  // The empty bundle goes through text and back, so the reader has to accept a document with empty
  // lists as well.
  auto summary = import(read(doc));
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(*summary, ZevirodevDataSummary{});
  EXPECT_EQ(row_counts(), before);
  EXPECT_EQ(rows("SELECT id FROM environments"), (Ids{"env-test"}));
}

TEST_F(ZevirodevDataTest, ImportWritesEveryTableAndTwiceChangesNothing) {
  const ZevirodevDataBundle b = testing_trace::small_bundle();
  const auto before = row_counts();
  auto first = import(b);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const auto after_first = row_counts();
  for (const std::string_view table : zv::testing::kNarrativeLists) {  // one element per list
    // The counts are text as scalar returns them, so they are turned into numbers before adding
    // one.
    EXPECT_EQ(std::stoi(after_first.at(std::string(table))),
              std::stoi(before.at(std::string(table))) + 1)
        << table;
  }
  auto second = import(b);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  // The second import writes no row and still reports the same summary: the counts describe the
  // document, not the rows inserted.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(row_counts(), after_first);

  // Stored forms: database times, words, metadata as compact sorted text, booleans as integers.
  EXPECT_EQ(rows("SELECT status, created_at, metadata FROM objectives WHERE id = 'o1'"),
            (Ids{"failed|2026-01-02T03:00:00.123456789+00:00|{\"a\":2,\"b\":1}"}));
  EXPECT_EQ(rows("SELECT metadata FROM environments WHERE id = 'env-a'"), (Ids{"{\"k\":1}"}));
  EXPECT_EQ(rows("SELECT metadata, ended_at FROM agent_runs"), (Ids{"\"just a string\"|NULL"}));
  // 4294967295 is the largest 32-bit unsigned value. Checking typeof as well shows that it is
  // stored as a positive integer, neither wrapped to -1 nor turned into text.
  EXPECT_EQ(rows("SELECT loop_index, typeof(loop_index) FROM agent_loops"),
            (Ids{"4294967295|integer"}));
  EXPECT_EQ(rows("SELECT confidence FROM mutation_windows"), (Ids{"low"}));
  EXPECT_EQ(rows("SELECT is_materialized, spawn_count, metadata FROM anchor_tree_refs"),
            (Ids{"1|7|[1]"}));
  // Null details are stored as the JSON text null, not as an SQL NULL, which rows would show as
  // NULL. The difference matters because the export drops a trace record whose details are an SQL
  // NULL.
  EXPECT_EQ(rows("SELECT execution_trace_id, details FROM trace_records"), (Ids{"r1|null"}));
  EXPECT_EQ(rows("SELECT environment_id, snapshot_type, git_ref FROM snapshots"),
            (Ids{"NULL|execution|NULL"}));
}

TEST_F(ZevirodevDataTest, ImportStoresTimesInTheDatabaseFormAndMetadataSorted) {
  std::string doc = write_zevirodev_bundle(testing_trace::empty_bundle());
  // The 15 characters replaced are exactly "objectives":[] with its quotes. The metadata keys are
  // given as b, a on purpose: the stored text must have them sorted.
  doc.replace(doc.find("\"objectives\":[]"), 15,
              "\"objectives\":[{\"id\":\"ob\",\"description\":\"d\",\"status\":\"active\","
              "\"created_at\":\"2026-01-01T00:00:00+02:00\",\"updated_at\":"
              "\"2026-01-01T00:00:00Z\",\"metadata\":{\"b\":1,\"a\":2}}]");
  ASSERT_TRUE(import(read(doc)).has_value());
  // Midnight at +02:00 is 22:00 UTC of the day before, so the stored date falls in 2025. The input
  // offset itself is not kept.
  EXPECT_EQ(rows("SELECT created_at, metadata FROM objectives WHERE id = 'ob'"),
            (Ids{"2025-12-31T22:00:00+00:00|{\"a\":2,\"b\":1}"}));
}

TEST_F(ZevirodevDataTest, ImportedTracesAreKeyedByExecutionIdWithTheirRecordsAsData) {
  using testing_trace::at;
  const UtcTime t =
      at(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1), std::chrono::hours(1));
  TraceRecord record{"rec",        "fs_write",       t,
                     "run-1",      std::string("f"), Json{{"b", 1}, {"a", 2}},
                     std::nullopt, std::nullopt};
  ZevirodevDataBundle b = testing_trace::empty_bundle();
  // An ExecutionTrace carries no status here, so the stored one follows from the end time: run-1
  // has one and becomes completed, run-2 has none and becomes active. The first of the two run-1
  // elements wins.
  b.execution_traces = {
      {"run-1", "t", "env-test", t, t, {record}},
      {"run-1", "t", "env-test", t, std::nullopt, {}},  // same execution id: not written
      {"run-2", "t", "env-test", t, std::nullopt, {}},
  };
  ASSERT_TRUE(import(b).has_value());
  // The row id equals the execution id. The same instant has two forms in one row: +00:00 in the
  // ended_at column and Z inside the trace_data text.
  EXPECT_EQ(rows("SELECT id, execution_id, status, ended_at, trace_data FROM execution_traces "
                 "ORDER BY id"),
            (Ids{"run-1|run-1|completed|2026-01-01T01:00:00+00:00|"
                 "[{\"id\":\"rec\",\"operation_type\":\"fs_write\",\"timestamp\":"
                 "\"2026-01-01T01:00:00Z\",\"execution_id\":\"run-1\",\"file_path\":\"f\","
                 "\"details\":{\"a\":2,\"b\":1},\"tree_hash_before\":null,"
                 "\"tree_hash_after\":null}]",
                 "run-2|run-2|active|NULL|[]"}));
  // The records inside a trace go into its data only.
  EXPECT_EQ(scalar("SELECT count(*) FROM trace_records"), "0");
}

TEST_F(ZevirodevDataTest, CollidingRowsStayAsTheyAreAndCountsAreListLengths) {
  ZevirodevDataBundle b = testing_trace::small_bundle();
  // This id meets the row that SetUp registered. The import must leave that row alone, so the name
  // "renamed" may not show up below.
  b.environments[0].id = "env-test";
  b.environments[0].name = "renamed";
  b.commits.push_back(b.commits.front());
  b.commits.back().id = "c-other";  // same commit hash under another id
  b.commits.back().message = "second";
  auto summary = import(b);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  // Two commits are counted although a single row is stored, because the second one collides on
  // its commit hash and is skipped without an error.
  EXPECT_EQ(summary->commits_count, 2u);
  EXPECT_EQ(rows("SELECT id, message FROM commits"), (Ids{"c1|msg\r\b\f"}));
  EXPECT_EQ(rows("SELECT name FROM environments"), (Ids{"env-test"}));
}

TEST_F(ZevirodevDataTest, ForeignKeysAreEnforcedAfterAnyImport) {
  // A connection opened this way starts with foreign keys off, as the two checks after
  // insert_ghost show. That gives the test a state the import visibly changes.
  open(/*remote=*/true);
  const std::string ghost =
      "INSERT INTO threads (id, objective_id, name, created_at, updated_at) VALUES ('{}', "
      "'ghost', 'x', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')";
  auto insert_ghost = [&](const std::string& id) {
    std::string sql = ghost;
    sql.replace(sql.find("{}"), 2, id);
    return db_->call([sql](db::Connection& c) { return c.exec_batch(sql.c_str()); });
  };
  EXPECT_TRUE(insert_ghost("g1").has_value());
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), "0");
  ASSERT_TRUE(import(testing_trace::empty_bundle()).has_value());
  auto refused = insert_ghost("g2");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("FOREIGN KEY constraint failed"), std::string::npos);
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), "1");
}

TEST_F(ZevirodevDataTest, FailingInsertStopsTheImportKeepsEarlierRowsAndRestoresKeys) {
  exec("PRAGMA foreign_keys = OFF");
  // RAISE(ABORT) undoes the current statement but leaves the surrounding transaction open, so the
  // import can still commit what it wrote before. Being TEMP, the trigger lives on this connection
  // and not in the database file.
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON threads BEGIN SELECT RAISE(ABORT,'boom'); END");
  ZevirodevDataBundle b = testing_trace::small_bundle();
  b.agent_runs.clear();
  auto r = import(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ZevirodevError::Kind::AsyncSqlite);
  EXPECT_NE(r.error().display().find("boom"), std::string::npos) << r.error().display();
  EXPECT_EQ(scalar("SELECT count(*) FROM environments WHERE id = 'env-a'"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM objectives WHERE id = 'o1'"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM snapshots"), "0");  // after the thread: never written
  // The keys were off when the import began, so "1" shows that a failing import also ends with
  // enforcement on, not with the previous setting.
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), "1");
}

// The whole import is one transaction, yet what came before a failing element is kept: those
// rows are committed (they are there after the database is opened again), the rest of the
// document is not written, and the connection is left outside any transaction.
TEST_F(ZevirodevDataTest, FailingElementKeepsEveryRowBeforeItAndNoneAfter) {
  constexpr int kRuns = 6'000;
  ZevirodevDataBundle b = testing_trace::empty_bundle();
  const AgentRun run = testing_trace::small_bundle().agent_runs.front();
  for (int i = 1; i <= kRuns; ++i) {
    b.agent_runs.push_back(run);
    // Ids are padded to five digits so that text order equals numeric order; otherwise min(id) and
    // max(id) below would not name the first and last run written.
    b.agent_runs.back().id = fmt::format("r{:05}", i);
  }
  b.snapshots = testing_trace::small_bundle().snapshots;  // a later list
  const ZevirodevDataBundle document = read(write_zevirodev_bundle(b));

  struct Case {
    int failing;
    std::vector<std::string> stored;  // count, first id, last id
  };
  // Refusing r05000 leaves the 4,999 runs before it. Refusing the first leaves an empty table, for
  // which min and max give NULL.
  const Case cases[] = {
      {5'000, {"4999|r00001|r04999"}},
      {1, {"0|NULL|NULL"}},
  };
  for (const Case& c : cases) {
    // The first case ends with the full document stored, so both tables are cleared; leftover rows
    // would hide what the next failing import wrote.
    exec("DELETE FROM agent_runs; DELETE FROM snapshots;");
    exec(
        fmt::format("CREATE TEMP TRIGGER refuse BEFORE INSERT ON agent_runs WHEN NEW.id = "
                    "'r{:05}' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    c.failing));
    auto r = import(document);
    ASSERT_FALSE(r.has_value()) << c.failing;
    EXPECT_NE(r.error().display().find("refused"), std::string::npos) << r.error().display();
    exec("BEGIN; COMMIT;");  // fails inside a transaction left open

    // Reopening also gets rid of the TEMP trigger, which is what lets the second import succeed
    // and the next case create a trigger of the same name.
    open(/*remote=*/false);  // what was committed, seen through a new connection
    EXPECT_EQ(rows("SELECT count(*), min(id), max(id) FROM agent_runs"), c.stored) << c.failing;
    EXPECT_EQ(scalar("SELECT count(*) FROM snapshots"), "0") << c.failing;
    // The rest of the document goes in once nothing refuses it.
    auto rest = import(document);
    ASSERT_TRUE(rest.has_value()) << rest.error().display();
    // The rows kept from the failed attempt collide and are skipped, and the remaining ones are
    // added: 4,999 plus 1,001 in the first case.
    EXPECT_EQ(scalar("SELECT count(*) FROM agent_runs"), std::to_string(kRuns)) << c.failing;
    EXPECT_EQ(scalar("SELECT count(*) FROM snapshots"), "1") << c.failing;
  }
}

TEST_F(ZevirodevDataTest, ExportImportedElsewhereReadsBackEqual) {
  seed_history();
  // The unreadable time of commit c1 has become a real time in this bundle. The import stores that
  // time, so the second export can match it exactly.
  const ZevirodevDataBundle source = exported();
  const std::string text = write_zevirodev_bundle(source);

  auto other_db = sqlite::create_shared_db(dir_ / "other.db", false);
  ASSERT_TRUE(other_db.has_value()) << other_db.error().display();
  AsyncDb& other = **other_db;
  // The document's own env-test row collides with this one and is skipped, so environments are not
  // among the lists compared below.
  ASSERT_TRUE(register_own_environment(other, "env-test", false).has_value());
  auto imported = import_into(other, read(text));
  ASSERT_TRUE(imported.has_value()) << imported.error().display();
  EXPECT_EQ(*imported, ZevirodevDataSummary::of(source));
  auto again = export_from(other);
  ASSERT_TRUE(again.has_value()) << again.error().display();

  // Every element the two exports share is written the same, field for field.
  auto same = [](const auto& from, const auto& to, auto key, const char* list) {
    std::map<std::string, std::string> written;
    // Repeated elements, such as thread t, share one entry in the map, because they are the same
    // row written the same way.
    for (const auto& e : from) written[key(e)] = write_json(record_to_ordered_json(e));
    std::size_t common = 0;
    for (const auto& e : to) {
      auto it = written.find(key(e));
      if (it == written.end()) continue;
      ++common;
      EXPECT_EQ(write_json(record_to_ordered_json(e)), it->second) << list;
    }
    // Elements found on one side alone are passed over, so without this check a list with nothing
    // in common would pass unnoticed.
    EXPECT_GT(common, 0u) << list;
  };
  same(source.objectives, again->objectives, by_id, "objectives");
  same(source.threads, again->threads, by_id, "threads");
  same(source.agent_runs, again->agent_runs, by_id, "agent_runs");
  same(source.agent_loops, again->agent_loops, by_id, "agent_loops");
  same(source.snapshots, again->snapshots, by_id, "snapshots");
  same(source.commits, again->commits, by_id, "commits");
  same(source.mutation_windows, again->mutation_windows, by_id, "mutation_windows");
  same(source.change_sets, again->change_sets, by_id, "change_sets");
  // Traces are matched by execution_id, since the import gives the row a new id: et2 is stored as
  // r2. Exported trace records still carry et2, and they are not compared here.
  same(
      source.execution_traces, again->execution_traces,
      [](const ExecutionTrace& t) { return t.execution_id; }, "execution_traces");
  same(source.snapshot_imports, again->snapshot_imports, by_id, "snapshot_imports");
  same(source.anchor_tree_refs, again->anchor_tree_refs, by_id, "anchor_tree_refs");
}

}  // namespace
}  // namespace zv
