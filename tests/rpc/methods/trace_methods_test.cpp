// The trace method group on a real database file: how each method reads its params, the shape
// of its answers, masked database failures, and how an ingestion's params become rows.
#include "rpc/methods/trace_methods.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/methods/masked_display.hpp"
#include "support/json_keys.hpp"
#include "trace/trace_db_fixture.hpp"

namespace zv {
namespace {

using testing_support::keys_of;

using testing_support::kMasked;

// Foreign keys are off, as on an engine started with --remote, so rows need no references.
class TraceMethodsTest : public testing_trace::TraceDbFixture {
 protected:
  TraceMethodsTest() : TraceDbFixture("/tmp/zv-trace-methods-XXXXXX", "") {}
  void SetUp() override {
    // The order matters: methods_ is built from db_, so it comes after the base setup and open().
    // That is also why it is a pointer and not a plain member.
    TraceDbFixture::SetUp();
    open(true);
    methods_ = std::make_unique<TraceMethods>(db_);
  }

  using Method = Result<Json> (TraceMethods::*)(Json) const;
  // Taking the method as a member pointer lets the tests list methods as data in their case
  // tables. get() is needed because unique_ptr has no ->* operator.
  Result<Json> call(Method method, Json params) { return (methods_.get()->*method)(params); }
  Json ok(Method method, Json params) {
    // The text after the check is evaluated just on failure, so error() is not touched on a
    // success. After a failure the test goes on with a null value.
    auto r = call(method, params);
    EXPECT_TRUE(r.has_value()) << params.dump() << ": " << r.error().display();
    return r.value_or(Json());
  }

  // A trace row started at second `i` of 2024-05-01 10:00.
  static std::string trace_sql(int i) {
    // The number fills the minutes: 7 gives 2024-05-01T10:07:00+00:00. It must stay within 0 to
    // 59, and the padding to two digits makes text order match number order.
    const std::string n = std::to_string(i);
    return "INSERT INTO execution_traces (id, execution_id, thread_id, environment_id, "
           "started_at, status) VALUES ('tr-" +
           n + "', 'run-" + n + "', 't', 'env', '2024-05-01T10:" + (i < 10 ? "0" : "") + n +
           ":00+00:00', 'active');";
  }
  std::size_t count(const std::string& table) {
    // The table name is pasted into the SQL, so this is for fixed names written in the tests.
    return std::stoul(scalar("SELECT count(*) FROM " + table));
  }

  // Builds the object form of valid ingestion params, with `ingested_by` left out. The defaults
  // give an ingestion without records or changes. The environment is env-a at the top but env-b in
  // the anchor and the checkpoint, so an answer shows which of them it was taken from.
  static Json ingestion(const std::string& execution_id, Json records = Json::array(),
                        Json file_changes = Json::array()) {
    return Json{
        {"execution_id", execution_id},
        {"thread_id", "t"},
        {"environment_id", "env-a"},
        {"records", std::move(records)},
        {"changeset",
         {{"base_tree_hash", "b"},
          {"file_changes", std::move(file_changes)},
          {"deleted_files", Json::array()}}},
        {"base_anchor", {{"tree_hash", "t1"}, {"thread_id", "t"}, {"environment_id", "env-b"}}},
        {"checkpoint",
         {{"tree_hash", "t2"},
          {"base_anchor_id", "anc-1"},
          {"source_environment_id", "env-b"},
          {"sequence", 1}}},
    };
  }

  std::unique_ptr<TraceMethods> methods_;
};

TEST_F(TraceMethodsTest, UnreadableParamsNameTheirRecord) {
  struct Case {
    Method method;
    Json params;
    std::string message;
  };
  // Each message tells which step of reading failed: the params' outer type, the array's length, a
  // missing member or a member's type. Too few and too many array elements are worded differently.
  const std::vector<Case> cases = {
      {&TraceMethods::get_file_trace, Json(),
       "invalid type: null, expected struct GetFileTraceParams"},
      {&TraceMethods::get_file_trace, Json::array(),
       "invalid length 0, expected struct GetFileTraceParams with 1 element"},
      {&TraceMethods::get_file_trace, Json{"a", "b"},
       "invalid length 2, expected fewer elements in array"},
      {&TraceMethods::get_file_trace, Json{{"path", "a"}}, "missing field `file_path`"},
      {&TraceMethods::get_thread_trace, Json(),
       "invalid type: null, expected struct GetThreadTraceParams"},
      {&TraceMethods::get_thread_trace, Json{{"thread_id", 1}},
       "invalid type: integer `1`, expected a string"},
      {&TraceMethods::get_execution_trace, Json(),
       "invalid type: null, expected struct GetTraceParams"},
      {&TraceMethods::get_execution_trace, Json::object(), "missing field `execution_id`"},
  };
  for (const Case& c : cases) {
    auto r = call(c.method, c.params);
    ASSERT_FALSE(r.has_value()) << c.params.dump();
    EXPECT_EQ(r.error().code(), -32700) << c.params.dump();
    EXPECT_EQ(r.error().display(), "JSON error: " + c.message) << c.params.dump();
  }
  // Beside the record's member, others change nothing; the array form holds the member alone.
  EXPECT_EQ(ok(&TraceMethods::get_file_trace, {{"file_path", "a"}, {"thread_id", "x"}}),
            Json::array());
  EXPECT_EQ(ok(&TraceMethods::get_file_trace, Json{"a"}), Json::array());
}

TEST_F(TraceMethodsTest, RecentTracesFallBackToFiftyAndClampTheLimit) {
  std::string sql;
  // 52 rows are two more than the default of 50, so falling back to the default can be told from
  // returning everything.
  for (int i = 0; i < 52; ++i) sql += trace_sql(i);
  exec(sql);

  struct Case {
    Json params;
    std::size_t size;
  };
  // A limit that is null, negative, a string or a floating point number, even the whole 5.0, is
  // treated as not given. Zero is a real limit and gives an empty list. The last value is the
  // largest unsigned 64-bit number, which does not fit SQLite's signed integers, and still yields
  // the 52 rows there are.
  const std::vector<Case> cases = {
      {Json(), 50},
      {Json{{"limit", nullptr}}, 50},
      {Json{{"limit", -1}}, 50},
      {Json{{"limit", 5.0}}, 50},
      {Json{{"limit", "5"}}, 50},
      {Json("limit"), 50},
      {Json{{"limit", 0}}, 0},
      {Json{{"limit", 3}}, 3},
      {Json::array({2}), 2},
      {Json{{"limit", 18446744073709551615ull}}, 52},
  };
  for (const Case& c : cases) {
    const Json list = ok(&TraceMethods::get_recent_traces, c.params);
    ASSERT_TRUE(list.is_array()) << c.params.dump();
    EXPECT_EQ(list.size(), c.size) << c.params.dump();
  }
  // Rows went in from oldest to newest, so getting 51 before 50 shows that the answer is ordered
  // newest first.
  const Json newest = ok(&TraceMethods::get_recent_traces, {{"limit", 2}});
  EXPECT_EQ(newest[0]["execution_id"], "run-51");
  EXPECT_EQ(newest[1]["execution_id"], "run-50");
}

TEST_F(TraceMethodsTest, AnswersCarryEveryMemberWithTimesInTheStoredForm) {
  // The trace holds a record inside its trace_data column, and the trace_records table holds
  // another with the same id but other details. The answers below therefore show which of the two
  // places each method reads.
  exec(trace_sql(1) +
       "UPDATE execution_traces SET ended_at = '2024-05-01T12:00:00.250+02:00', trace_data = "
       R"('[{"id":"r","operation_type":"op","timestamp":"2024-05-01T10:00:00.5Z",)"
       R"("execution_id":"x","file_path":null,"details":{"b":1},"tree_hash_before":"h",)"
       R"("tree_hash_after":null}]';)"
       "INSERT INTO trace_records (id, execution_trace_id, operation_type, timestamp, file_path, "
       "details, tree_hash_after) VALUES ('r', 'tr-1', 'op', '2024-05-01T10:00:00+00:00', 'a', "
       "'[1]', 'h2');");

  const Json files = ok(&TraceMethods::get_file_trace, {{"file_path", "a"}});
  ASSERT_EQ(files.size(), 1u);
  // These details are the table row's [1], not the column's object. The execution_id here is the
  // trace row's own id, tr-1, and not run-1.
  EXPECT_EQ(files[0], (Json{{"details", {1}},
                            {"execution_id", "tr-1"},
                            {"operation_type", "op"},
                            {"record_id", "r"},
                            {"timestamp", "2024-05-01T10:00:00+00:00"},
                            {"tree_hash_after", "h2"},
                            {"tree_hash_before", nullptr}}));

  const Json threads = ok(&TraceMethods::get_thread_trace, {{"thread_id", "t"}});
  ASSERT_EQ(threads.size(), 1u);
  // The end was stored as 12:00:00.250 at +02:00 and comes back in UTC: 12 minus 2 hours gives
  // 10:00:00.250+00:00.
  EXPECT_EQ(threads[0], (Json{{"ended_at", "2024-05-01T10:00:00.250+00:00"},
                              {"environment_id", "env"},
                              {"execution_id", "run-1"},
                              {"record_count", 1},
                              {"started_at", "2024-05-01T10:01:00+00:00"},
                              {"status", "active"},
                              {"thread_id", "t"}}));
  // Comparing JSON numbers ignores signedness, so the unsigned type needs a check of its own.
  EXPECT_TRUE(threads[0]["record_count"].is_number_unsigned());

  const Json trace = ok(&TraceMethods::get_execution_trace, {{"execution_id", "run-1"}});
  // Unlike the thread answer, this one has no status member but carries the records themselves.
  EXPECT_EQ(keys_of(trace),
            (std::vector<std::string>{"ended_at", "environment_id", "execution_id", "record_count",
                                      "records", "started_at", "thread_id"}));
  EXPECT_EQ(trace["record_count"], 1);
  // These come from the trace_data column, as the details {"b":1} show. The stored execution_id
  // and tree hashes are left out, and 10:00:00.5Z is rewritten with three decimals and a +00:00
  // offset.
  EXPECT_EQ(trace["records"],
            (Json::array({Json{{"details", {{"b", 1}}},
                               {"file_path", nullptr},
                               {"id", "r"},
                               {"operation_type", "op"},
                               {"timestamp", "2024-05-01T10:00:00.500+00:00"}}})));

  auto missing = call(&TraceMethods::get_execution_trace, {{"execution_id", "nope"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), -32030);
  EXPECT_EQ(missing.error().display(), "Snapshot not found: Trace not found: nope");
}

TEST_F(TraceMethodsTest, QueryFailuresAreMasked) {
  // execution_traces is kept for now, so the failures in the list come from the two dropped
  // tables.
  exec("DROP TABLE trace_ingestions; DROP TABLE trace_records");
  struct Case {
    Method method;
    Json params;
  };
  const std::vector<Case> cases = {
      {&TraceMethods::get_file_trace, {{"file_path", "a"}}},
      {&TraceMethods::get_thread_trace, {{"thread_id", "t"}}},
      {&TraceMethods::get_recent_traces, Json()},
      {&TraceMethods::get_pending_ingestions, Json()},
      {&TraceMethods::ingest_trace, ingestion("x")},
  };
  for (const Case& c : cases) {
    auto r = call(c.method, c.params);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), -32002);
    EXPECT_EQ(r.error().display(), kMasked);
  }
  // get_execution_trace takes its records from the trace row itself, so it is tested by dropping
  // that table.
  exec("DROP TABLE execution_traces");
  auto r = call(&TraceMethods::get_execution_trace, {{"execution_id", "x"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), kMasked);
}

TEST_F(TraceMethodsTest, PendingIngestionsIgnoreTheirParams) {
  // The list covers null, an object, a string and an array, none of which is refused.
  for (const Json& params : {Json(), Json{{"limit", 5}}, Json("x"), Json::array({1, 2, 3})}) {
    EXPECT_EQ(ok(&TraceMethods::get_pending_ingestions, params), Json::array()) << params.dump();
  }
  ASSERT_TRUE(call(&TraceMethods::ingest_trace, ingestion("exec-1")).has_value());
  // A limit of 0 would empty the list of recent traces; here the row is still returned.
  const Json list = ok(&TraceMethods::get_pending_ingestions, {{"limit", 0}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(keys_of(list[0]),
            (std::vector<std::string>{"base_anchor_id", "checkpoint_id", "execution_trace_id",
                                      "files_added", "files_deleted", "files_modified",
                                      "ingested_at", "ingestion_id", "source_environment_id"}));
  // The time is that of the test run, so just the UTC offset at its end can be checked.
  EXPECT_TRUE(list[0]["ingested_at"].get<std::string>().ends_with("+00:00"));
}

TEST_F(TraceMethodsTest, UnreadableIngestionParamsFailBeforeAnyWrite) {
  // This record has no details member at all, which is an error; a details member that is null is
  // accepted in the next test.
  Json no_details = ingestion("x", Json::array({{{"operation_type", "op"}}}));
  Json negative = ingestion("x");
  // The sequence must be an unsigned integer. The negative and the fractional value fail with
  // different messages, one for the value and one for the type.
  negative["checkpoint"]["sequence"] = -1;
  Json fractional = ingestion("x");
  fractional["checkpoint"]["sequence"] = 1.5;
  Json bad_change = ingestion("x", Json::array(), Json::array({{{"path", "p"}, {"content", "c"}}}));
  Json no_anchor = ingestion("x");
  no_anchor.erase("base_anchor");
  // The array form is read by position, so the keys below must stay in the order in which the
  // params are read.
  Json seven = Json::array();
  for (const char* key : {"execution_id", "thread_id", "environment_id", "records", "changeset",
                          "base_anchor", "checkpoint"}) {
    seven.push_back(ingestion("x")[key]);
  }

  struct Case {
    Json params;
    std::string message;
  };
  // The object form may leave out `ingested_by`, but the array form may not: seven values are
  // refused even though the missing one is optional.
  const std::vector<Case> cases = {
      {no_details, "missing field `details`"},
      {negative, "invalid value: integer `-1`, expected u64"},
      {fractional, "invalid type: floating point `1.5`, expected u64"},
      {bad_change, "missing field `operation`"},
      {no_anchor, "missing field `base_anchor`"},
      {seven, "invalid length 7, expected struct IngestTraceParams with 8 elements"},
      {Json(), "invalid type: null, expected struct IngestTraceParams"},
  };
  for (const Case& c : cases) {
    auto r = call(&TraceMethods::ingest_trace, c.params);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().code(), -32700) << c.message;
    EXPECT_EQ(r.error().display(), "JSON error: " + c.message);
  }
  // No trace row exists after seven failed calls, so the params are read in full before the trace
  // is stored.
  EXPECT_EQ(count("execution_traces"), 0u);

  // With `ingested_by` as the eighth value the array form is accepted.
  seven.push_back(nullptr);
  EXPECT_TRUE(call(&TraceMethods::ingest_trace, seven).has_value());
}

TEST_F(TraceMethodsTest, IngestionTakesOverRecordsAndSortsChangesByKind) {
  // The first record sets optional members and a timestamp from the year 2000. The second has just
  // the operation type and details, the least a record needs here.
  const Json records = Json::array({
      {{"operation_type", "fs_write"},
       {"details", nullptr},
       {"file_path", "p1"},
       {"timestamp", "2000-01-01T00:00:00Z"},
       {"tree_hash_after", "h-after"}},
      {{"operation_type", "execute_command"}, {"details", {{"cmd", "ls"}}}},
  });
  Json changes = Json::array();
  // Eight spellings of the operation, among them an empty one, check that an unfamiliar word does
  // not make the ingestion fail.
  for (const char* op : {"Added", "added", "ADDED", "add", "create", "delete", "modified", ""}) {
    changes.push_back({{"path", std::string("p-") + op}, {"content", "c"}, {"operation", op}});
  }
  const Json result = ok(&TraceMethods::ingest_trace, ingestion("exec-1", records, changes));
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"base_anchor_id", "checkpoint_id", "execution_trace_id",
                                      "files_added", "files_deleted", "files_modified",
                                      "ingestion_id", "source_environment_id"}));
  // 2 added and 6 modified account for the eight changes. Not even "delete" counts as a deletion:
  // with an empty deleted_files list the number stays 0.
  EXPECT_EQ(result["files_added"], 2);
  EXPECT_EQ(result["files_modified"], 6);
  EXPECT_EQ(result["files_deleted"], 0);
  // The anchor id is the one named in the checkpoint, but the source environment is the top-level
  // env-a and not the checkpoint's env-b.
  EXPECT_EQ(result["base_anchor_id"], "anc-1");
  EXPECT_EQ(result["source_environment_id"], "env-a");
  EXPECT_EQ(result["execution_trace_id"], "exec-1");

  // The trace can be looked up by the client's execution id, which the ingestion also used as the
  // trace's own id.
  const Json trace = ok(&TraceMethods::get_execution_trace, {{"execution_id", "exec-1"}});
  ASSERT_EQ(trace["records"].size(), 2u);
  // A null given for details is kept as null, and the file_path that the second record lacks is
  // answered as null too.
  EXPECT_EQ(trace["records"][0]["details"], nullptr);
  EXPECT_EQ(trace["records"][0]["file_path"], "p1");
  EXPECT_EQ(trace["records"][1]["details"], (Json{{"cmd", "ls"}}));
  EXPECT_EQ(trace["records"][1]["file_path"], nullptr);
  // Stamped at ingestion, in client order, between the trace's start and end.
  const std::string first = trace["records"][0]["timestamp"];
  const std::string second = trace["records"][1]["timestamp"];
  // Comparing the times as text works because the stored form runs from the year down to the
  // seconds and uses one offset.
  EXPECT_LE(trace["started_at"].get<std::string>(), first);
  EXPECT_LE(first, second);
  EXPECT_LE(second, trace["ended_at"].get<std::string>());
  // The client's timestamp from the year 2000 is not used.
  EXPECT_FALSE(first.starts_with("2000"));

  // The same ingestion also filled the rows that are searched by file. The record without a path
  // does not turn up here, and the hash the client left out is null.
  const Json files = ok(&TraceMethods::get_file_trace, {{"file_path", "p1"}});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["execution_id"], "exec-1");
  EXPECT_EQ(files[0]["tree_hash_before"], nullptr);
  EXPECT_EQ(files[0]["tree_hash_after"], "h-after");
}

}  // namespace
}  // namespace zv
