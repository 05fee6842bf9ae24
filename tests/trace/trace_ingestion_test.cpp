// Storing traces handed over by other environments on a real database file: the rows of one
// ingestion, its all-or-nothing failure, and the pending list read back from those rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "trace/trace_db_fixture.hpp"
#include "trace/trace_store.hpp"

namespace zv {
namespace {

using testing_trace::TraceDbFixture;

// Runs ingestions against a real database and compares both the returned summary and the raw rows
// they leave. SetUp adds the rows that the default trace() and checkpoint() refer to, so a test
// breaks one reference at a time by passing another name. The trace comes from "env" and the
// checkpoint from "env-src", which lets a test tell which of the two ends up in a column.
class TraceIngestionTest : public TraceDbFixture {
 protected:
  // The base SetUp has to run first, because it opens the database that exec needs and seeds
  // thread "t". The anchor goes in last since it names both that thread and "env". These rows are
  // written once per test: a later open() reuses the file and repeats only the base's INSERT OR
  // IGNORE seed.
  void SetUp() override {
    TraceDbFixture::SetUp();
    add_environment("env");
    add_environment("env-src");
    exec(
        "INSERT INTO anchor_tree_refs (id, tree_hash, thread_id, environment_id, created_at) "
        "VALUES ('anc-1', 't1', 't', 'env', '2025-01-01T00:00:00+00:00')");
  }

  // Gives an ended trace whose records carry the paths f0, f1 and so on, so a query can sort them
  // by path although their ids are fresh each time.
  static ExecutionTrace trace(const std::string& execution_id, std::size_t records = 2) {
    ExecutionTrace t = ExecutionTrace::make(execution_id, "t", "env");
    for (std::size_t i = 0; i < records; ++i) {
      TraceRecord r = TraceRecord::make("fs_write", execution_id, Json{{"i", i}});
      r.file_path = "f" + std::to_string(i);
      t.add_record(std::move(r));
    }
    // Ending comes after the records are made, so the end time is not before their timestamps; the
    // clock order test relies on it.
    t.mark_ended();
    return t;
  }
  // The path d1 is both a Modified change and a deleted path. The expected counts are therefore 2
  // added (a1, a2), 2 modified (m1, d1) and 2 deleted (d1, d2), six in total from only five
  // distinct paths.
  static PortableChangeset changes() {
    return PortableChangeset{"base",
                             {FileChange{"a1", "x", FileChangeKind::Added},
                              FileChange{"m1", "y", FileChangeKind::Modified},
                              FileChange{"a2", "z", FileChangeKind::Added},
                              FileChange{"d1", "w", FileChangeKind::Modified}},
                             {"d1", "d2"}};
  }
  // The defaults name rows that SetUp inserted. Each call makes a new id, so two ingestions with
  // default checkpoints do not collide on it.
  static CheckpointInfo checkpoint(std::uint64_t sequence = 7,
                                   const std::string& base_anchor = "anc-1",
                                   const std::string& source = "env-src") {
    return CheckpointInfo::make("tree-c", base_anchor, source, sequence);
  }

  // The base anchor argument is taken from the checkpoint, so a checkpoint with an unknown anchor
  // also passes that anchor to the ingestion. The Result is handed back unchecked because the
  // failure cases inspect its error.
  Result<IngestionSummary> ingest(const ExecutionTrace& t, const CheckpointInfo& c,
                                  std::optional<std::string> by = std::nullopt) {
    return db_->call([t, c, by](db::Connection& conn) {
      return TraceStore::ingest_remote_execution_trace(conn, t, changes(), c.base_anchor_id, c, by);
    });
  }
  // A failed read is recorded as a test failure and gives an empty list, so a caller must check
  // the size before it indexes. The error text is evaluated only when the expectation fails.
  std::vector<IngestionSummary> pending() {
    auto r = db_->call([](db::Connection& c) { return TraceStore::get_pending_ingestions(c); });
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(std::vector<IngestionSummary>{});
  }
  // Row counts of the four tables an ingestion writes.
  std::string counts() {
    // The four numbers are joined by commas into one column, in the order traces, records,
    // checkpoints, ingestions. A '|' would not do, as scalar() cuts its result at the first one.
    return scalar(
        "SELECT (SELECT count(*) FROM execution_traces) || ',' || (SELECT count(*) FROM "
        "trace_records) || ',' || (SELECT count(*) FROM remote_checkpoint_refs) || ',' || "
        "(SELECT count(*) FROM trace_ingestions)");
  }
  // SQLite's autocommit flag is 0 while an explicit transaction is open. A call that fails counts
  // as true, so it cannot pass for a closed transaction in the EXPECT_FALSE checks.
  bool in_transaction() {
    return db_->call([](sqlite3* c) { return sqlite3_get_autocommit(c) == 0; }).value_or(true);
  }
};

TEST_F(TraceIngestionTest, StoredTraceIsKeyedByItsExecutionIdWithItsRecords) {
  struct Case {
    bool ended;
    std::string status;
  };
  for (const Case& c : {Case{true, "completed"}, Case{false, "active"}}) {
    // Both cases store "exec-1", so the first one's rows have to go before the second runs.
    // Records are deleted ahead of the trace they belong to.
    exec("DELETE FROM trace_records; DELETE FROM execution_traces");
    ExecutionTrace t = trace("exec-1");
    // trace() returns an ended trace; clearing the end time is what turns the expected status from
    // "completed" into "active".
    if (!c.ended) t.ended_at.reset();
    auto id =
        db_->call([t](db::Connection& conn) { return TraceStore::store_local_trace(conn, t); });
    ASSERT_TRUE(id.has_value()) << id.error().display();
    EXPECT_EQ(*id, "exec-1");
    // The row id is the execution id itself, not a generated one. For the ended case the whole row
    // reads "exec-1|exec-1|t|env|completed|0", the last column being 0 because ended_at is set.
    EXPECT_EQ(
        rows("SELECT id, execution_id, thread_id, environment_id, status, ended_at IS NULL "
             "FROM execution_traces"),
        std::vector<std::string>{"exec-1|exec-1|t|env|" + c.status + "|" + (c.ended ? "0" : "1")});
    EXPECT_EQ(scalar("SELECT started_at FROM execution_traces"), format_db_time(t.started_at));
    EXPECT_EQ(scalar("SELECT trace_data FROM execution_traces"),
              trace_records_json_text(t.records));
    EXPECT_EQ(
        rows("SELECT id, execution_trace_id, file_path FROM trace_records ORDER BY file_path"),
        (std::vector<std::string>{t.records[0].id + "|exec-1|f0", t.records[1].id + "|exec-1|f1"}));
  }
}

TEST_F(TraceIngestionTest, IngestionWritesTheFourRowsInClockOrder) {
  // The trace is built before the checkpoint, since the comparisons at the end expect its end time
  // not to be after the checkpoint's creation.
  const ExecutionTrace t = trace("exec-1");
  const CheckpointInfo c = checkpoint();
  auto summary = ingest(t, c, "ide");
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_FALSE(in_transaction());

  EXPECT_EQ(summary->execution_trace_id, "exec-1");
  EXPECT_EQ(summary->checkpoint_id, c.id);
  EXPECT_EQ(summary->base_anchor_id, "anc-1");
  EXPECT_EQ(summary->source_environment_id, "env");  // the trace's, not the checkpoint's
  EXPECT_EQ(summary->files_added, 2u);
  EXPECT_EQ(summary->files_modified, 2u);
  EXPECT_EQ(summary->files_deleted, 2u);
  EXPECT_EQ(counts(), "1,2,1,1");

  // The checkpoint row keeps its own source, env-src, while the ingestion row below holds the
  // trace's env. Description and metadata were not given and are stored as NULL.
  EXPECT_EQ(rows("SELECT id, tree_hash, base_anchor_id, source_environment_id, sequence, "
                 "created_at, description IS NULL, metadata_blob IS NULL FROM "
                 "remote_checkpoint_refs"),
            std::vector<std::string>{c.id + "|tree-c|anc-1|env-src|7|" +
                                     format_db_time(c.created_at) + "|1|1"});
  EXPECT_EQ(
      rows("SELECT id, execution_trace_id, checkpoint_id, base_anchor_id, "
           "source_environment_id, ingested_at, ingested_by, status, applied_at, "
           "result_anchor_id FROM trace_ingestions"),
      std::vector<std::string>{summary->ingestion_id + "|exec-1|" + c.id + "|anc-1|env|" +
                               format_db_time(summary->ingested_at) + "|ide|pending|NULL|NULL"});
  // A path both modified and deleted is listed and counted in both.
  EXPECT_EQ(scalar("SELECT diff_summary FROM trace_ingestions"),
            R"({"added":["a1","a2"],"deleted":["d1","d2"],"files_added":2,"files_deleted":2,)"
            R"("files_modified":2,"modified":["m1","d1"]})");

  // Trace start, records, trace end, checkpoint creation, checkpoint and ingestion rows.
  const UtcTime checkpoint_ingested =
      *parse_db_time(scalar("SELECT ingested_at FROM remote_checkpoint_refs"));
  // Neighbouring times are compared with "less or equal" because two clock readings taken in quick
  // succession may be the same.
  EXPECT_LE(t.started_at, t.records[0].timestamp);
  EXPECT_LE(t.records[1].timestamp, *t.ended_at);
  EXPECT_LE(*t.ended_at, c.created_at);
  EXPECT_LE(c.created_at, checkpoint_ingested);
  EXPECT_LE(checkpoint_ingested, summary->ingested_at);
}

TEST_F(TraceIngestionTest, IngestionEdgeValues) {
  // No records, no ingester, the largest sequence a row can hold.
  auto summary =
      ingest(trace("exec-empty", 0),
             checkpoint(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  // A trace without records is stored as an empty JSON list, not as NULL, and still counts as
  // completed.
  EXPECT_EQ(rows("SELECT status, trace_data FROM execution_traces"),
            std::vector<std::string>{"completed|[]"});
  // The sequence is unsigned in memory, but SQLite integers are signed 64-bit, so 2^63 - 1 is the
  // last value that fits.
  EXPECT_EQ(scalar("SELECT sequence FROM remote_checkpoint_refs"), "9223372036854775807");
  EXPECT_EQ(scalar("SELECT ingested_by IS NULL FROM trace_ingestions"), "1");
  EXPECT_EQ(counts(), "1,0,1,1");
}

TEST_F(TraceIngestionTest, AFailedIngestionWritesNothingAndLeavesNoTransactionOpen) {
  // This first ingestion supplies the "exec-1" that the first case duplicates, and the baseline
  // "1,2,1,1" that must stay unchanged after each failure.
  ASSERT_TRUE(ingest(trace("exec-1"), checkpoint()).has_value());
  struct Case {
    const char* name;
    ExecutionTrace trace;
    CheckpointInfo checkpoint;
  };
  // The cast comes before the addition, so the sum is done in unsigned arithmetic and gives 2^63;
  // adding 1 to the signed maximum would overflow.
  const std::uint64_t too_big =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  // Only the first case reuses an execution id. The others take new ones, so that the fault they
  // are named after is the only reason to fail.
  const std::vector<Case> cases = {
      {"same execution id", trace("exec-1"), checkpoint()},
      {"sequence out of range", trace("exec-2"), checkpoint(too_big)},
      {"unknown base anchor", trace("exec-3"), checkpoint(7, "ghost")},
      {"unknown checkpoint source", trace("exec-4"), checkpoint(7, "anc-1", "env-ghost")},
  };
  for (const Case& c : cases) {
    auto r = ingest(c.trace, c.checkpoint);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ZevirodevError::Kind::AsyncSqlite) << c.name;
    // Counting all four tables catches a partial write, such as a trace left behind when its
    // checkpoint is refused.
    EXPECT_EQ(counts(), "1,2,1,1") << c.name;
    EXPECT_FALSE(in_transaction()) << c.name;
  }
  EXPECT_EQ(rows("SELECT id FROM execution_traces"), std::vector<std::string>{"exec-1"});

  // A later write commits by itself: it is there after the file is opened again.
  ASSERT_TRUE(ingest(trace("exec-5"), checkpoint()).has_value());
  // Reopening drops this fixture's handle and opens the same file, so the counts show what was
  // committed. Two successful ingestions with two records each give "2,4,2,2".
  open(false);
  EXPECT_EQ(counts(), "2,4,2,2");
}

TEST_F(TraceIngestionTest, PendingListReadsCountsOnlyFromNonNegativeIntegers) {
  ASSERT_TRUE(ingest(trace("exec-1"), checkpoint()).has_value());
  const std::string checkpoint_id = scalar("SELECT id FROM remote_checkpoint_refs");
  // The rows point at the trace and checkpoint of the real ingestion, so their references hold.
  // The summary is spliced in as SQL, which lets a row hold NULL; text has to bring its own
  // quotes.
  const auto raw = [&](const std::string& id, const std::string& at, const std::string& summary_sql,
                       const std::string& status = "pending") {
    exec(
        "INSERT INTO trace_ingestions (id, execution_trace_id, checkpoint_id, base_anchor_id, "
        "source_environment_id, ingested_at, diff_summary, status) VALUES ('" +
        id + "', 'exec-1', '" + checkpoint_id + "', 'anc-1', 'env', '" + at + "', " + summary_sql +
        ", '" + status + "')");
  };
  // None of the three is a non-negative integer: one is negative, one a fraction, one a string.
  // Each reads as 0 and the row stays in the list.
  raw("negative", "2000-01-01T00:00:01+00:00",
      R"('{"files_added":-1,"files_modified":2.5,"files_deleted":"3"}')");
  // Even 3.0 reads as 0, because a float is not accepted for its whole value. The null and the
  // absent files_deleted read as 0 too.
  raw("float", "2000-01-01T00:00:02+00:00", R"('{"files_added":3.0,"files_modified":null}')");
  raw("array", "2000-01-01T00:00:03+00:00", "'[1,2]'");
  raw("not json", "2000-01-01T00:00:04+00:00", "'{'");
  raw("good", "2000-01-01T00:00:05.5+00:00",
      R"('{"files_added":4,"files_modified":0,"files_deleted":18446744073709551615}')");
  // In text order this sorts after the other year 2000 times, since the letter after the T is
  // greater than a digit.
  raw("bad time", "2000-01-01Tsoon", R"('{"files_added":1}')");
  raw("null summary", "2000-01-01T00:00:06+00:00", "NULL");
  raw("applied", "2000-01-01T00:00:07+00:00", R"('{"files_added":1}')", "applied");
  raw("upper case", "2000-01-01T00:00:08+00:00", R"('{"files_added":1}')", "PENDING");

  // Taken before the list is read, because the row with the bad time gets the time of reading in
  // place of its own.
  const UtcTime before = utc_now();
  const auto list = pending();
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.ingestion_id);
  // Oldest ingested_at text first; the real ingestion's time is now, after the year 2000.
  ASSERT_EQ(ids.size(), 7u);
  // Ten rows exist and seven are listed: the NULL summary, the applied row and the upper-case
  // status are left out. Only six names are compared, as the real ingestion in last place has a
  // generated id.
  EXPECT_EQ(
      std::vector<std::string>(ids.begin(), ids.begin() + 6),
      (std::vector<std::string>{"negative", "float", "array", "not json", "good", "bad time"}));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].files_added + list[i].files_modified + list[i].files_deleted, 0u) << ids[i];
  }
  EXPECT_EQ(list[4].files_added, 4u);
  // 18446744073709551615 is 2^64 - 1. It survives because the count sits in JSON text and is read
  // as unsigned, beyond what an SQLite integer column holds.
  EXPECT_EQ(list[4].files_deleted, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(list[4].ingested_at, *parse_db_time("2000-01-01T00:00:05.5+00:00"));
  EXPECT_GE(list[5].ingested_at, before);
  EXPECT_EQ(list[5].files_added, 1u);
  EXPECT_EQ(list[6].execution_trace_id, "exec-1");
  EXPECT_EQ(list[6].files_added, 2u);
  EXPECT_EQ(list[6].files_modified, 2u);
  EXPECT_EQ(list[6].files_deleted, 2u);
  EXPECT_EQ(list[6].base_anchor_id, "anc-1");
  EXPECT_EQ(list[6].checkpoint_id, checkpoint_id);
  EXPECT_EQ(list[6].source_environment_id, "env");
}

}  // namespace
}  // namespace zv
