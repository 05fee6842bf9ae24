// The trace queries on a real database file: what each list holds and in which order, and how
// rows written by other writers (damaged times, JSON, storage classes) are read.
#include "trace/trace_query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace/trace_db_fixture.hpp"
#include "trace/trace_store.hpp"

namespace zv {
namespace {

using testing_trace::TraceDbFixture;

// Checks the trace queries against rows inserted by plain SQL, so a test can leave values the
// engine's own writer would not. raw_trace and raw_record write the rows, thin wrappers run
// TraceQueryService on the fixture's connection, and ids() reduces a result to names for comparing
// content and order together. The list wrappers report a failed query themselves, while
// execution() returns the Result for the test to judge.
class TraceQueryTest : public TraceDbFixture {
 protected:
  // The database must be open before the environment can be added; raw_trace names "env" in each
  // row it writes.
  void SetUp() override {
    TraceDbFixture::SetUp();
    add_environment("env");
  }

  // Inserts a trace row as any writer might leave it; `ended_sql` and `data_sql` are SQL.
  void raw_trace(const std::string& id, const std::string& execution_id,
                 const std::string& started_at, const std::string& ended_sql = "NULL",
                 const std::string& data_sql = "NULL", const std::string& thread = "t") {
    // Values are pasted in without escaping, so they must not contain a single quote. The
    // parameters ending in _sql are pasted without quotes around them, which allows NULL, quoted
    // text or a blob literal such as x'37'.
    exec(
        "INSERT INTO execution_traces (id, execution_id, thread_id, environment_id, "
        "started_at, ended_at, status, trace_data) VALUES ('" +
        id + "', '" + execution_id + "', '" + thread + "', 'env', '" + started_at + "', " +
        ended_sql + ", 'weird status', " + data_sql + ")");
  }
  // The first argument is the id of the trace row, for example "tr-1", not its execution id
  // "run-1". The column tree_hash_after is not written and stays NULL.
  void raw_record(const std::string& trace, const std::string& id, const std::string& path,
                  const std::string& timestamp_sql, const std::string& details_sql = "'{}'") {
    exec(
        "INSERT INTO trace_records (id, execution_trace_id, operation_type, timestamp, "
        "file_path, details, tree_hash_before) VALUES ('" +
        id + "', '" + trace + "', 'fs_write', " + timestamp_sql + ", '" + path + "', " +
        details_sql + ", 'before')");
  }

  // Takes a callable that returns a Result and gives back its value. On an error the test is
  // marked failed and a default value, here an empty list, is returned so that the test can go on.
  template <class F>
  auto query(F f) {
    auto r = db_->call([f](db::Connection& c) { return f(c); });
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(typename decltype(r)::value_type{});
  }
  std::vector<FileChangeEntry> file_trace(const std::string& path) {
    return query([path](db::Connection& c) { return TraceQueryService::get_file_trace(c, path); });
  }
  std::vector<TraceSummary> thread_trace(const std::string& thread) {
    return query(
        [thread](db::Connection& c) { return TraceQueryService::get_thread_trace(c, thread); });
  }
  std::vector<TraceSummary> recent(std::int64_t limit) {
    return query(
        [limit](db::Connection& c) { return TraceQueryService::get_recent_traces(c, limit); });
  }
  // There are three outcomes to tell apart: an error, a successful lookup that found nothing (an
  // empty optional), and a trace.
  Result<std::optional<ExecutionTrace>> execution(const std::string& id) {
    return db_->call(
        [id](db::Connection& c) { return TraceQueryService::get_execution_trace(c, id); });
  }

  static std::vector<std::string> ids(const std::vector<FileChangeEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  }
  // Summaries are named by execution id, whereas the overload above uses the record's own id.
  static std::vector<std::string> ids(const std::vector<TraceSummary>& summaries) {
    std::vector<std::string> out;
    for (const auto& s : summaries) out.push_back(s.execution_id);
    return out;
  }
};

TEST_F(TraceQueryTest, FileTraceFindsTheExactPathAcrossTracesOldestFirst) {
  raw_trace("tr-1", "run-1", "2024-05-01T10:00:00+00:00");
  raw_trace("tr-2", "run-2", "2024-05-01T10:00:00+00:00");
  // The later record is inserted first and under the second trace, so neither insertion order nor
  // grouping by trace would give the expected order.
  raw_record("tr-2", "late", "a.txt", "'2024-05-01T10:00:02+00:00'", "'{\"b\":1,\"a\":[2]}'");
  raw_record("tr-1", "early", "a.txt", "'2024-05-01T10:00:01.5+00:00'");
  raw_record("tr-1", "other", "b.txt", "'2024-05-01T10:00:00+00:00'");

  const auto entries = file_trace("a.txt");
  ASSERT_EQ(ids(entries), (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(entries[0].execution_trace_id, "tr-1");
  EXPECT_EQ(entries[1].execution_trace_id, "tr-2");
  EXPECT_EQ(entries[0].operation_type, "fs_write");
  EXPECT_EQ(entries[0].timestamp, *parse_db_time("2024-05-01T10:00:01.5+00:00"));
  EXPECT_EQ(entries[0].tree_hash_before, "before");
  EXPECT_EQ(entries[0].tree_hash_after, std::nullopt);
  // The stored text has b before a; the comparison is by value, so member order does not matter.
  EXPECT_EQ(entries[1].details, (Json{{"a", {2}}, {"b", 1}}));

  // The path is matched as written: no "./" is stripped, case counts, a trailing space counts, and
  // an empty path does not match everything.
  for (const char* other : {"./a.txt", "A.txt", "a.txt ", "", "missing"}) {
    EXPECT_TRUE(file_trace(other).empty()) << other;
  }
}

TEST_F(TraceQueryTest, FileTraceReadsDamagedRowsByTheRowRules) {
  raw_trace("tr", "run", "2024-05-01T10:00:00+00:00");
  // Five damaged rows, two outcomes. NULL or blob details and a blob timestamp drop the row;
  // details that are text but not JSON become null, and a time that is text but does not parse
  // becomes the current time.
  raw_record("tr", "null-details", "a", "'2024-05-01T10:00:00+00:00'", "NULL");
  raw_record("tr", "blob-details", "a", "'2024-05-01T10:00:00+00:00'", "x'7b7d'");
  raw_record("tr", "blob-time", "a", "x'35'");
  raw_record("tr", "text-details", "a", "'2024-05-01T10:00:01+00:00'", "'{not json'");
  raw_record("tr", "bad-time", "a", "'2024-05-01Tyesterday'");

  const UtcTime before = utc_now();
  const auto entries = file_trace("a");
  // Rows sort by the stored text, not by the time put in its place: "bad-time" comes last because
  // 'y' follows the digit 1 in the same position.
  ASSERT_EQ(ids(entries), (std::vector<std::string>{"text-details", "bad-time"}));
  EXPECT_TRUE(entries[0].details.is_null());
  // The substitute time is not known exactly, so it is bracketed between a reading taken before
  // the query and one taken after it.
  EXPECT_GE(entries[1].timestamp, before);
  EXPECT_LE(entries[1].timestamp, utc_now());
}

TEST_F(TraceQueryTest, ThreadTraceCountsStoredRecordsAndReadsTimesLeniently) {
  raw_trace("tr-b", "run-b", "2024-05-01T10:00:02+00:00", "'2024-05-01T10:00:03.25+00:00'");
  // An end time that is text but unreadable leaves the trace in the list without an end time,
  // unlike the blob in the next row, which removes run-c from the list.
  raw_trace("tr-a", "run-a", "2024-05-01T10:00:01+00:00", "'not a time'");
  raw_trace("tr-c", "run-c", "2024-05-01T10:00:03+00:00", "x'37'");  // another storage class
  for (const char* id : {"r1", "r2", "r3"}) {
    // NULL details keep these records out of a file trace, which makes the count of 3 below show
    // that the two queries treat them differently.
    raw_record("tr-b", id, "f", "'2024-05-01T10:00:02+00:00'", "NULL");
  }

  const auto summaries = thread_trace("t");
  ASSERT_EQ(ids(summaries), (std::vector<std::string>{"run-a", "run-b"}));
  EXPECT_EQ(summaries[0].record_count, 0);
  EXPECT_EQ(summaries[0].ended_at, std::nullopt);
  // Rows the file list leaves out still count: the count is the statement's own.
  EXPECT_EQ(summaries[1].record_count, 3);
  EXPECT_EQ(summaries[1].ended_at, *parse_db_time("2024-05-01T10:00:03.25+00:00"));
  EXPECT_EQ(summaries[1].status, "weird status");
  EXPECT_EQ(summaries[1].thread_id, "t");
  EXPECT_EQ(summaries[1].environment_id, "env");

  EXPECT_TRUE(thread_trace("no-such-thread").empty());
}

TEST_F(TraceQueryTest, RecentTracesNewestFirstWithinTheLimit) {
  // Inserted in the order 1, 3, 2, so the expected 3, 2, 1 is neither the insertion order nor its
  // reverse.
  raw_trace("tr-1", "run-1", "2024-05-01T10:00:01+00:00");
  raw_trace("tr-3", "run-3", "2024-05-01T10:00:03+00:00");
  raw_trace("tr-2", "run-2", "2024-05-01T10:00:02+00:00");

  const std::vector<std::string> all = {"run-3", "run-2", "run-1"};
  // A limit of 0 gives an empty list; it is not taken to mean "no limit", as a negative one is.
  EXPECT_TRUE(recent(0).empty());
  EXPECT_EQ(ids(recent(2)), (std::vector<std::string>{"run-3", "run-2"}));
  EXPECT_EQ(ids(recent(50)), all);
  EXPECT_EQ(ids(recent(-1)), all);  // SQL reads a negative limit as none
}

TEST_F(TraceQueryTest, ExecutionTraceTakesItsRecordsFromTraceDataAlone) {
  TraceRecord record = TraceRecord::make("fs_write", "run", Json{{"k", 1}});
  record.file_path = "a.txt";
  const std::string data = trace_records_json_text({record});
  // Cuts the closing bracket off the valid list and appends a second element that lacks required
  // members such as timestamp. The case expects 0 records, not 1: one bad element discards the
  // good one as well.
  const std::string bad_element =
      data.substr(0, data.size() - 1) + R"(,{"id":"x","operation_type":"fs_write"}])";

  struct Case {
    const char* name;
    std::string data_sql;
    std::size_t records;
  };
  const std::vector<Case> cases = {
      {"null", "NULL", 0},
      {"empty", "'[]'", 0},
      {"valid", "'" + data + "'", 1},
      {"one bad element", "'" + bad_element + "'", 0},
      {"not json", "'[{'", 0},
      {"an object", "'{}'", 0},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM execution_traces");
    raw_trace("tr", "run", "2024-05-01T10:00:00+00:00", "'2024-05-01T10:00:01+00:00'", c.data_sql);
    // Each case also has a row in trace_records. A lookup that read that table would find one
    // record even where 0 is expected.
    raw_record("tr", "stored-" + std::string(c.name), "a.txt", "'2024-05-01T10:00:00+00:00'");
    auto trace = execution("run");
    ASSERT_TRUE(trace.has_value()) << c.name << ": " << trace.error().display();
    ASSERT_TRUE(trace->has_value()) << c.name;
    EXPECT_EQ((*trace)->records.size(), c.records) << c.name;
    // Records are removed here, at the end of the round, so that the next round can delete the
    // trace with no record left pointing to it.
    exec("DELETE FROM trace_records");
  }

  // The trace row of the last case is still there, as the loop's end deletes only records. Its
  // unusable trace_data does not keep the other columns from being read.
  auto found = execution("run");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->execution_id, "run");
  EXPECT_EQ((*found)->thread_id, "t");
  EXPECT_EQ((*found)->environment_id, "env");
  EXPECT_EQ((*found)->started_at, *parse_db_time("2024-05-01T10:00:00+00:00"));
  EXPECT_EQ((*found)->ended_at, *parse_db_time("2024-05-01T10:00:01+00:00"));
}

TEST_F(TraceQueryTest, ExecutionTraceLookupMissesAndFailures) {
  auto none = execution("nope");
  // An unknown id is a success without a trace, not an error.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Two traces sharing an execution id give one of them.
  raw_trace("tr-1", "shared", "2024-05-01T10:00:00+00:00");
  raw_trace("tr-2", "shared", "2024-05-01T10:00:01+00:00");
  // Only the shared execution id is checked, so which of the two rows is returned is left open.
  auto one = execution("shared");
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->execution_id, "shared");

  // Unlike the lists, the lookup fails on a row that does not read.
  open(true);  // references unchecked, so the thread column can hold a blob
  // The blob sits in thread_id, a column the lookup has to read as text, and the whole lookup
  // fails instead of skipping the row.
  exec(
      "INSERT INTO execution_traces (id, execution_id, thread_id, environment_id, started_at) "
      "VALUES ('tr-3', 'blob', x'35', 'env', '2024-05-01T10:00:00+00:00')");
  auto broken = execution("blob");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ZevirodevError::Kind::AsyncSqlite);
  // Reopening kept the same file, so both earlier traces are still listed. The blob row is not
  // among them, as its thread is not "t".
  EXPECT_EQ(ids(thread_trace("t")), (std::vector<std::string>{"shared", "shared"}));
}

}  // namespace
}  // namespace zv
