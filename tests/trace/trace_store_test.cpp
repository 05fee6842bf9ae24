// The trace store on a real database file: the rows it writes, how it reads them back, and
// completion copying the records into trace_data.
#include "trace/trace_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "trace/trace_db_fixture.hpp"

namespace zv {
namespace {

using testing_trace::TraceDbFixture;

// Runs the store's functions through the database's call and compares the resulting rows with
// exact text. The helpers start a trace, file records under the id it returned, complete it and
// read the records back; a trace must exist before records can be stored for it. Environment "env"
// is added in SetUp, so a start fails only when a test names a missing thread or environment.
// raw_record goes around the store to plant rows that its own writer would not produce, which is
// how the read path's repairs are reached.
class TraceStoreTest : public TraceDbFixture {
 protected:
  void SetUp() override {
    TraceDbFixture::SetUp();
    add_environment("env");
  }

  // The strings are captured by value, so the closure does not depend on the arguments' lifetime,
  // including the temporaries made for the defaults. The execution id is fixed at "run-1", which
  // lets tests tell it apart from the generated trace id.
  Result<std::string> start(const std::string& thread = "t", const std::string& env = "env") {
    return db_->call([thread, env](db::Connection& c) {
      return TraceStore::start_execution_trace(c, "run-1", thread, env);
    });
  }
  std::string started() {
    auto id = start();
    // EXPECT rather than ASSERT, because the fatal form needs a function returning void. After a
    // failure the test goes on with an empty id.
    EXPECT_TRUE(id.has_value()) << id.error().display();
    return id.value_or("");
  }
  // The trace id is passed beside the record because the record itself carries "run-1", which is
  // not what the row is filed under.
  VoidResult store(const std::string& trace, TraceRecord r) {
    return db_->call([trace, r = std::move(r)](db::Connection& c) {
      return TraceStore::store_trace_record(c, trace, r);
    });
  }
  VoidResult complete(const std::string& trace) {
    return db_->call(
        [trace](db::Connection& c) { return TraceStore::complete_execution_trace(c, trace); });
  }
  std::vector<TraceRecord> records(const std::string& trace) {
    auto r = db_->call([trace](db::Connection& c) {
      return TraceStore::get_trace_records_for_execution(c, trace);
    });
    EXPECT_TRUE(r.has_value()) << r.error().display();
    // A failed read is reported above and then looks like an empty list, so callers assert the
    // size before indexing.
    return r.value_or(std::vector<TraceRecord>{});
  }
  // Replaces the timestamp that make set with a fixed one, so that order and text can be
  // predicted. The time must parse, since the result is dereferenced unchecked.
  static TraceRecord at_time(std::string op, std::string when) {
    TraceRecord r = TraceRecord::make(std::move(op), "run-1", Json{{"k", 1}});
    r.timestamp = *parse_db_time(when);
    return r;
  }
  // Inserts a row directly, as another writer or damaged data might leave it.
  void raw_record(const std::string& trace, const std::string& id, const std::string& timestamp,
                  const std::string& details_sql) {
    // details_sql is pasted in as an SQL expression, so the caller supplies the quotes: "NULL" and
    // "x'00'" give a null and a blob, "'{}'" gives text.
    exec(
        "INSERT INTO trace_records (id, execution_trace_id, operation_type, timestamp, "
        "details) VALUES ('" +
        id + "', '" + trace + "', 'fs_write', '" + timestamp + "', " + details_sql + ")");
  }
};

TEST_F(TraceStoreTest, StartedTraceIsActiveWithoutEndOrData) {
  const std::string id = started();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(rows("SELECT execution_id, thread_id, environment_id, status, ended_at, trace_data "
                 "FROM execution_traces"),
            std::vector<std::string>{"run-1|t|env|active|NULL|NULL"});
  EXPECT_TRUE(parse_db_time(scalar("SELECT started_at FROM execution_traces")).has_value());
  EXPECT_TRUE(scalar("SELECT started_at FROM execution_traces").ends_with("+00:00"));
}

TEST_F(TraceStoreTest, StartFailsWithoutItsEnvironmentOrThreadWhileKeysAreEnforced) {
  struct Case {
    std::string thread, env;
  };
  // Each case breaks one of the two references and keeps the other valid, so both are shown to be
  // enforced on their own.
  for (const Case& c : {Case{"t", "no-such-env"}, Case{"no-such-thread", "env"}}) {
    auto id = start(c.thread, c.env);
    ASSERT_FALSE(id.has_value()) << c.thread << "/" << c.env;
    EXPECT_EQ(id.error().kind(), ZevirodevError::Kind::AsyncSqlite);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM execution_traces"), "0");
}

TEST_F(TraceStoreTest, StoredRowKeepsDetailsTextNullsAndNotTheRunId) {
  const std::string trace = started();
  TraceRecord with_null = at_time("fs_delete", "2024-05-01T10:00:00.5+00:00");
  // A JSON null is stored as the four-letter text null, not as an SQL NULL. The difference matters
  // because a row with SQL NULL details is skipped on read.
  with_null.details = Json(nullptr);
  TraceRecord full = at_time("fs_write", "2024-05-01T10:00:01+00:00").with_tree_hashes("b", "a");
  full.file_path = "x/y.txt";
  // The keys are given as z, a and expected back as a, z: the stored text has sorted members.
  full.details = Json{{"z", 1}, {"a", {1, 2.5}}};
  ASSERT_TRUE(store(trace, with_null).has_value());
  ASSERT_TRUE(store(trace, full).has_value());

  // The half second written as .5 is stored as .500, while a whole second gets no fraction at all.
  // The last two columns show the argument order of with_tree_hashes, before and then after.
  EXPECT_EQ(rows("SELECT id, execution_trace_id, operation_type, timestamp, file_path, details, "
                 "tree_hash_before, tree_hash_after FROM trace_records ORDER BY timestamp"),
            (std::vector<std::string>{
                with_null.id + "|" + trace +
                    "|fs_delete|2024-05-01T10:00:00.500+00:00|NULL|null|NULL|NULL",
                full.id + "|" + trace + "|fs_write|2024-05-01T10:00:01+00:00|x/y.txt|" +
                    R"({"a":[1,2.5],"z":1})" + "|b|a"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM trace_records WHERE details IS NULL"), "0");
}

TEST_F(TraceStoreTest, StoreFailsForATraceWithoutRow) {
  auto r = store("no-such-trace", at_time("fs_write", "2024-05-01T10:00:00+00:00"));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM trace_records"), "0");
}

TEST_F(TraceStoreTest, RecordsReadBackInTimestampOrderNamingTheirTrace) {
  const std::string trace = started();
  const TraceRecord late = at_time("fs_write", "2024-05-01T10:00:02+00:00");
  const TraceRecord early = at_time("fs_create", "2024-05-01T10:00:01.25+00:00");
  // Stored in reverse, so that insertion order alone would give the wrong result.
  ASSERT_TRUE(store(trace, late).has_value());
  ASSERT_TRUE(store(trace, early).has_value());

  const auto back = records(trace);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].id, early.id);
  EXPECT_EQ(back[1].id, late.id);
  // The records were made with "run-1", but reading replaces that with the trace id, the only one
  // the row keeps.
  for (const TraceRecord& r : back) EXPECT_EQ(r.execution_id, trace);
  EXPECT_EQ(back[0].timestamp, early.timestamp);
  EXPECT_EQ(back[0].details, early.details);
}

TEST_F(TraceStoreTest, DamagedRowsAreSkippedOrRepairedOnRead) {
  const std::string trace = started();
  // Null and blob details make the whole row vanish from the result. Text that is not JSON costs
  // only the details, and an unreadable time costs only the time.
  raw_record(trace, "null-details", "2024-05-01T10:00:00+00:00", "NULL");
  raw_record(trace, "blob-details", "2024-05-01T10:00:00+00:00", "x'00'");
  raw_record(trace, "bad-details", "2024-05-01T10:00:01+00:00", "'{not json'");
  raw_record(trace, "bad-time", "2024-05-01T10:00:02+00:00x", "'{}'");

  // Lower bound for the time that replaces the unreadable one. Had the 2024 text been accepted
  // despite its trailing x, the comparison at the end would fail.
  const UtcTime before_read = utc_now();
  const auto back = records(trace);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].id, "bad-details");
  EXPECT_TRUE(back[0].details.is_null());
  EXPECT_EQ(back[1].id, "bad-time");
  EXPECT_GE(back[1].timestamp, before_read);
}

TEST_F(TraceStoreTest, CompletionWritesRecordsIntoTraceData) {
  const std::string trace = started();
  TraceRecord r = at_time("fs_write", "2024-05-01T10:00:00.5+00:00").with_tree_hashes("b", "a");
  r.file_path = "f.txt";
  ASSERT_TRUE(store(trace, r).has_value());
  ASSERT_TRUE(complete(trace).has_value());

  EXPECT_EQ(scalar("SELECT status FROM execution_traces"), "completed");
  EXPECT_TRUE(parse_db_time(scalar("SELECT ended_at FROM execution_traces")).has_value());
  // The same instant appears in two forms: the column keeps +00:00, while trace_data uses the
  // letter Z. Members stand in declared order here, not sorted, and execution_id holds the trace
  // id.
  EXPECT_EQ(
      scalar("SELECT trace_data FROM execution_traces"),
      R"([{"id":")" + r.id +
          R"(","operation_type":"fs_write","timestamp":"2024-05-01T10:00:00.500Z","execution_id":")" +
          trace +
          R"(","file_path":"f.txt","details":{"k":1},"tree_hash_before":"b","tree_hash_after":"a"}])");
  // The record rows stay where they were.
  EXPECT_EQ(scalar("SELECT count(*) FROM trace_records"), "1");
}

TEST_F(TraceStoreTest, CompletionEdgeCases) {
  // Without records the data is an empty array.
  const std::string empty = started();
  ASSERT_TRUE(complete(empty).has_value());
  // Concatenating with an SQL NULL gives NULL, so this also shows that trace_data was written. The
  // query has no filter and must run while the table holds a single row.
  EXPECT_EQ(scalar("SELECT status || ' ' || trace_data FROM execution_traces"), "completed []");

  // An id without a row succeeds and changes nothing.
  ASSERT_TRUE(complete("no-such-trace").has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM execution_traces"), "1");

  // A row whose time does not read enters trace_data with the time it was read at.
  const std::string damaged = started();
  raw_record(damaged, "bad-time", "not a time", "'{}'");
  ASSERT_TRUE(complete(damaged).has_value());
  auto data = read_json_text(
      scalar("SELECT trace_data FROM execution_traces WHERE id = '" + damaged + "'"));
  ASSERT_TRUE(data.has_value());
  ASSERT_EQ(data->size(), 1u);
  auto stamped = parse_json_time((*data)[0]["timestamp"].get<std::string>());
  ASSERT_TRUE(stamped.has_value());
  // The substitute time is taken while the records are read, so it must not be later than the end
  // time written by the same completion.
  EXPECT_LE(*stamped, *parse_db_time(scalar("SELECT ended_at FROM execution_traces WHERE id = '" +
                                            damaged + "'")));
}

}  // namespace
}  // namespace zv
