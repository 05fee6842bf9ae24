// The narrative read methods and the event recorder against a real database file: params
// reading, in-memory paging, bound limits, and which database failures reach the client masked.
#include "rpc/methods/zevirodev_methods.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "rpc/methods/masked_display.hpp"
#include "storage/sqlite.hpp"
#include "support/temp_db_fixture.hpp"

namespace zv {
namespace {

using testing_support::kMasked;

// Objectives o1..o5, threads a, b (objective o1) and c (o2), one run per thread; every row has
// its own time so that the orders are fixed.
constexpr const char* kSeed =
    "INSERT INTO objectives (id, description, created_at, updated_at) VALUES "
    "('o1', 'd1', '2024-01-01T00:00:01+00:00', '2024-01-01T00:00:01+00:00'),"
    "('o2', 'd2', '2024-01-01T00:00:02+00:00', '2024-01-01T00:00:02+00:00'),"
    "('o3', 'd3', '2024-01-01T00:00:03+00:00', '2024-01-01T00:00:03+00:00'),"
    "('o4', 'd4', '2024-01-01T00:00:04+00:00', '2024-01-01T00:00:04+00:00'),"
    "('o5', 'd5', '2024-01-01T00:00:05+00:00', '2024-01-01T00:00:05+00:00');"
    "INSERT INTO threads (id, objective_id, name, created_at, updated_at) VALUES "
    "('a', 'o1', 'na', '2024-01-02T00:00:01+00:00', '2024-01-02T00:00:01+00:00'),"
    "('b', 'o1', 'nb', '2024-01-02T00:00:02+00:00', '2024-01-02T00:00:02+00:00'),"
    "('c', 'o2', 'nc', '2024-01-02T00:00:03+00:00', '2024-01-02T00:00:03+00:00');"
    "INSERT INTO agent_runs (id, thread_id, agent_name, started_at) VALUES "
    "('ra', 'a', 'x', '2024-01-03T00:00:01+00:00'),"
    "('rb', 'b', 'x', '2024-01-03T00:00:02+00:00'),"
    "('rc', 'c', 'x', '2024-01-03T00:00:03+00:00');";

// SetUp runs the base first because methods_ is built from db_. The second constructor argument is
// null, so every test here runs the methods without that collaborator.
class ZevirodevReads : public testing_support::TempDbFixture {
 protected:
  ZevirodevReads() : TempDbFixture("/tmp/zv-narrative-reads-XXXXXX", kSeed) {}
  void SetUp() override {
    TempDbFixture::SetUp();
    methods_ = std::make_unique<ZevirodevMethods>(db_, nullptr);
  }

  // The ids of `list` in order.
  static std::vector<std::string> ids(const Json& list) {
    // The order of the list is kept because the tests compare order as well as membership. An
    // element without a string id throws and so fails the test.
    std::vector<std::string> out;
    for (const Json& element : list) out.push_back(element.at("id").get<std::string>());
    return out;
  }
  // Handles both outcomes, because the failure messages call it without knowing which one they
  // have; on success it prints the JSON that came back.
  static std::string error_of(const Result<Json>& r) {
    return r ? "(no error: " + r->dump() + ")" : r.error().display();
  }

  std::unique_ptr<ZevirodevMethods> methods_;
};

using Ids = std::vector<std::string>;

// The thread list never rejects its params: when they cannot be read as a whole, it answers as if
// none had been given. A typing mistake in a filter therefore widens the result instead of failing
// the call.
TEST_F(ZevirodevReads, UnreadableListParamsMeanAllDefaults) {
  struct Case {
    const char* params;
    Ids page;
    std::uint64_t count;
  };
  // Without a filter the newest thread comes first. With an objective filter the oldest comes
  // first, which is why the filtered cases expect a before b.
  const Ids all = {"c", "b", "a"};
  // An array gives objective_id, limit and offset by position, and a fourth element makes it
  // unreadable. The count is taken before paging: ["o1",1,1] finds a and b, skips a and returns b
  // with count 2. A number with a fraction or exponent is no integer here, even when its value is
  // whole, and 18446744073709551616 is one more than 64 unsigned bits can hold.
  const std::vector<Case> cases = {
      {"null", all, 3},
      {"{}", all, 3},
      {"[]", all, 3},
      {"7", all, 3},
      {R"("o1")", all, 3},
      {R"({"objective_id":"o1"})", {"a", "b"}, 2},
      {R"({"objective_id":"o1","other":[1]})", {"a", "b"}, 2},
      {R"({"objective_id":null,"limit":null})", all, 3},
      {R"({"objective_id":""})", {}, 0},
      {R"(["o1"])", {"a", "b"}, 2},
      {R"(["o1",1])", {"a"}, 2},
      {R"(["o1",1,1])", {"b"}, 2},
      {R"([null,1])", {"c"}, 3},
      // One unreadable member drops the well-formed filter too.
      {R"({"objective_id":"o1","limit":-1})", all, 3},
      {R"({"objective_id":"o1","limit":5.0})", all, 3},
      {R"({"objective_id":"o1","limit":1e2})", all, 3},
      {R"({"objective_id":"o1","limit":18446744073709551616})", all, 3},
      {R"({"objective_id":"o1","limit":"1"})", all, 3},
      {R"({"objective_id":7})", all, 3},
      {R"(["o1",1,0,0])", all, 3},
  };
  for (const Case& c : cases) {
    const Result<Json> r = methods_->list_threads(Json::parse(c.params));
    ASSERT_TRUE(r) << c.params << ": " << error_of(r);
    EXPECT_EQ(ids(r->at("threads")), c.page) << c.params;
    EXPECT_EQ(r->at("count"), c.count) << c.params;
  }
}

// Objectives come newest first, so limit 2 and offset 1 skip o5 and return o4 and o3.
TEST_F(ZevirodevReads, PagesInMemoryWithTheWholeCount) {
  // The largest unsigned 64-bit value. Adding limit and offset must not wrap: kMax + 4 is 3 in 64
  // bits, an end before the start, yet the case with offset 4 still has to return o1.
  constexpr std::uint64_t kMax = 18446744073709551615u;
  struct Case {
    std::uint64_t limit;
    std::uint64_t offset;
    Ids page;
  };
  const std::vector<Case> cases = {
      {2, 1, {"o4", "o3"}},
      {0, 0, {}},
      {100, 5, {}},
      {100, 4, {"o1"}},
      {kMax, 4, {"o1"}},
      {kMax, kMax, {}},
      {kMax, 0, {"o5", "o4", "o3", "o2", "o1"}},
      {1, kMax - 1, {}},
  };
  for (const Case& c : cases) {
    const Result<Json> r =
        methods_->list_objectives(Json{{"limit", c.limit}, {"offset", c.offset}});
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(ids(r->at("objectives")), c.page) << c.limit << " " << c.offset;
    // The count is that of the whole table, even when the offset lies past the last row and the
    // page is empty.
    EXPECT_EQ(r->at("count"), 5u);
  }
}

// Elements are compared as whole JSON values, so an added key fails the test just as a missing one
// does. The metadata set on b, for instance, must not appear in its list element.
TEST_F(ZevirodevReads, ListElementsHoldTheirKeysOnly) {
  // Sets values that the reader must convert. The status 'Completed', with its capital, is listed
  // as active, while 'failed' is kept. An end time of 02:00:00.250 at +02:00 becomes 00:00:00.250
  // at +00:00, and an end time that cannot be parsed becomes null without losing the run.
  exec(
      "UPDATE threads SET metadata = '{\"k\":1}', status = 'Completed', parent_thread_id = 'a' "
      "WHERE id = 'b';"
      "UPDATE agent_runs SET status = 'failed', ended_at = '2024-01-04T02:00:00.250+02:00' "
      "WHERE id = 'rb';"
      "UPDATE agent_runs SET ended_at = 'junk' WHERE id = 'rc'");
  const Json objectives = methods_->list_objectives(Json{{"limit", 1}})->at("objectives");
  EXPECT_EQ(objectives, Json::parse(R"([{"created_at":"2024-01-01T00:00:05+00:00",
      "description":"d5","id":"o5","status":"active"}])"));

  // Index 1 is b, since the filtered list begins with the older thread a.
  const Json threads = methods_->list_threads(Json{{"objective_id", "o1"}})->at("threads");
  EXPECT_EQ(threads[1], Json::parse(R"({"created_at":"2024-01-02T00:00:02+00:00","id":"b",
      "name":"nb","objective_id":"o1","parent_thread_id":"a","status":"active"})"));

  const Json runs = methods_->list_agent_runs(Json())->at("agent_runs");
  EXPECT_EQ(runs, Json::parse(R"([
      {"agent_name":"x","ended_at":null,"id":"rc","started_at":"2024-01-03T00:00:03+00:00",
       "status":"active","thread_id":"c"},
      {"agent_name":"x","ended_at":"2024-01-04T00:00:00.250+00:00","id":"rb",
       "started_at":"2024-01-03T00:00:02+00:00","status":"failed","thread_id":"b"},
      {"agent_name":"x","ended_at":null,"id":"ra","started_at":"2024-01-03T00:00:01+00:00",
       "status":"active","thread_id":"a"}])"));
  EXPECT_EQ(ids(methods_->list_agent_runs(Json{{"thread_id", "b"}})->at("agent_runs")), Ids{"rb"});
}

// An unreadable value in the columns changed here costs the whole row, unlike a bad ended_at,
// which only turns into null.
TEST_F(ZevirodevReads, UnreadableRowsAreLeftOutAndNotCounted) {
  // SQLite keeps a blob as a blob even in a text column, so x'41' is not read as the letter A, and
  // the run that holds it is dropped.
  exec(
      "UPDATE threads SET metadata = x'00' WHERE id = 'b';"
      "UPDATE threads SET created_at = 'yesterday' WHERE id = 'c';"
      "UPDATE agent_runs SET agent_name = x'41' WHERE id = 'ra'");
  const Json threads = *methods_->list_threads(Json());
  EXPECT_EQ(ids(threads.at("threads")), Ids{"a"});
  // The count is taken after unreadable rows are dropped: three threads are stored, b and c are
  // lost, and 1 is reported.
  EXPECT_EQ(threads.at("count"), 1u);
  const Json runs = *methods_->list_agent_runs(Json());
  EXPECT_EQ(ids(runs.at("agent_runs")), (Ids{"rc", "rb"}));
  EXPECT_EQ(runs.at("count"), 2u);
}

// The unfiltered lists run their own statement, so SQLite's own text comes through; every
// repository path is masked.
TEST_F(ZevirodevReads, DatabaseFailuresAreMaskedOnRepositoryPathsOnly) {
  // Enforcement goes off first because, while it is on, SQLite deletes a table's rows before
  // dropping it, and that can fail on rows that others refer to.
  exec(
      "PRAGMA foreign_keys = OFF; DROP TABLE agent_runs; DROP TABLE threads; "
      "DROP TABLE objectives; DROP TABLE zevirodev_events; DROP TABLE mutation_windows");
  // The methods under test share one signature, so a member pointer lets a single table drive them
  // all.
  struct Case {
    Result<Json> (ZevirodevMethods::*method)(Json) const;
    Json params;
    std::string message;
  };
  // For threads and runs the params choose the path: with a filter the message is masked, without
  // one it names the missing table. The objective list is masked even with null params, so a
  // missing filter alone does not decide it.
  const std::vector<Case> cases = {
      {&ZevirodevMethods::list_objectives, Json(), kMasked},
      {&ZevirodevMethods::list_threads, Json{{"objective_id", "o1"}}, kMasked},
      {&ZevirodevMethods::list_threads, Json(),
       R"(AsyncDb error: Sqlite("no such table: threads"))"},
      {&ZevirodevMethods::list_agent_runs, Json{{"thread_id", "a"}}, kMasked},
      {&ZevirodevMethods::list_agent_runs, Json(),
       R"(AsyncDb error: Sqlite("no such table: agent_runs"))"},
      {&ZevirodevMethods::record_zevirodev_event, Json{{"event_type", "e"}}, kMasked},
      {&ZevirodevMethods::list_zevirodev_events, Json(), kMasked},
      {&ZevirodevMethods::get_zevirodev_graph, Json(), kMasked},
      {&ZevirodevMethods::get_mutation_window_details, Json{{"window_id", "w"}}, kMasked},
  };
  for (const Case& c : cases) {
    // unique_ptr has no ->* operator, so the call through the member pointer needs the raw pointer
    // from get().
    const Result<Json> r = (methods_.get()->*c.method)(c.params);
    ASSERT_FALSE(r) << c.params.dump();
    // Masking changes the text only; the code is the same on both paths, so a client can still
    // tell that the database failed.
    EXPECT_EQ(r.error().code(), -32002);
    EXPECT_EQ(r.error().display(), c.message) << c.params.dump();
  }
}

// A failure while stepping through the rows fails the call: never a silently shortened list.
TEST_F(ZevirodevReads, SteppingFailureGivesNoPartialPage) {
  // Adds x1 to x200, all under o1, so that both the filtered and the unfiltered query have enough
  // rows to be cut off midway.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO threads (id, objective_id, name, created_at, updated_at) SELECT 'x' || i, "
      "'o1', 'n', '2024-02-01T00:00:00+00:00', '2024-02-01T00:00:00+00:00' FROM n");
  // From now on every statement is interrupted once it has run a while.
  (void)db_->call([](db::Connection& c) {
    // SQLite calls the handler about every 1000 virtual machine instructions, and a nonzero return
    // interrupts the running statement. The statement is therefore prepared successfully and fails
    // only while its rows are being read.
    sqlite3_progress_handler(
        c.raw(), 1000, [](void*) { return 1; }, nullptr);
  });
  // Null params take the list's own statement and the filter takes the repository path; neither
  // may return the rows it had already read.
  for (const Json& params : {Json(), Json{{"objective_id", "o1"}}}) {
    const Result<Json> r = methods_->list_threads(params);
    ASSERT_FALSE(r) << params.dump() << " " << r->at("count");
    EXPECT_EQ(r.error().code(), -32002);
  }
  EXPECT_EQ(methods_->list_threads(Json()).error().display(),
            R"(AsyncDb error: Sqlite("interrupted"))");
  EXPECT_EQ(methods_->list_threads(Json{{"objective_id", "o1"}}).error().display(), kMasked);
  (void)db_->call(
      [](db::Connection& c) { sqlite3_progress_handler(c.raw(), 0, nullptr, nullptr); });
  // The handler stays on the connection until it is removed. With it gone the same call finds the
  // 3 seeded and 200 added threads, which shows that the interrupt alone caused the failures.
  EXPECT_EQ(methods_->list_threads(Json())->at("count"), 203u);
}

TEST_F(ZevirodevReads, EventAndGraphLimitsAreClampedNotWrapped) {
  // Three identical events are stored as three rows; recording does not merge duplicates.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(methods_->record_zevirodev_event(Json{{"event_type", "e"}}));
  constexpr std::uint64_t kMax = 18446744073709551615u;
  // 2^63, the first value that a signed 64-bit integer, SQLite's integer type, cannot hold.
  // Wrapped, the offset kMax would become -1, which SQLite treats as 0, and all three events would
  // come back instead of none.
  constexpr std::uint64_t kPastSigned = 9223372036854775808u;
  struct Case {
    Json params;
    std::uint64_t events;
    bool graph_has_more;
  };
  // In these cases has_more tells that the page is as full as its limit, not that another row
  // exists: limit 3 with exactly three events gives true, and so does limit 0 with none returned.
  // Offset 2 leaves one event under the default limit and gives false.
  const std::vector<Case> cases = {
      {Json{{"offset", kMax}}, 0, false}, {Json{{"offset", kPastSigned}}, 0, false},
      {Json{{"limit", kMax}}, 3, false},  {Json{{"limit", kPastSigned}}, 3, false},
      {Json{{"limit", 2}}, 2, true},      {Json{{"limit", 3}}, 3, true},
      {Json{{"limit", 0}}, 0, true},      {Json{{"offset", 2}}, 1, false},
  };
  for (const Case& c : cases) {
    const Result<Json> events = methods_->list_zevirodev_events(c.params);
    ASSERT_TRUE(events) << error_of(events);
    // Here the count is the size of the page, not the total as in the thread and objective lists:
    // limit 2 reports 2 although three events are stored.
    EXPECT_EQ(events->at("count"), c.events) << c.params.dump();
    EXPECT_EQ(events->at("events").size(), c.events) << c.params.dump();
    const Result<Json> graph = methods_->get_zevirodev_graph(c.params);
    ASSERT_TRUE(graph) << error_of(graph);
    EXPECT_EQ(graph->at("count"), c.events) << c.params.dump();
    EXPECT_EQ(graph->at("has_more"), c.graph_has_more) << c.params.dump();
  }
}

// Unlike the list methods above, these two report params they cannot read, with the parse code
// -32700 for the recorder.
TEST_F(ZevirodevReads, EventParamsFailWithTheReadersText) {
  struct Case {
    const char* params;
    std::string message;
  };
  // The recorder takes up to seven values by position. An empty array fails for lack of the first
  // one, and eight values fail even when the surplus one is null.
  const std::vector<Case> cases = {
      {"null", "JSON error: invalid type: null, expected struct Params"},
      {"{}", "JSON error: missing field `event_type`"},
      {R"({"event_type":5})", "JSON error: invalid type: integer `5`, expected a string"},
      {R"({"event_type":"e","thread_id":5})",
       "JSON error: invalid type: integer `5`, expected a string"},
      {"[]", "JSON error: invalid length 0, expected struct Params with 7 elements"},
      {R"(["e",null,null,null,null,null,null,null])",
       "JSON error: invalid length 8, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    const Result<Json> r = methods_->record_zevirodev_event(Json::parse(c.params));
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().code(), -32700) << c.params;
    EXPECT_EQ(r.error().display(), c.message) << c.params;
  }
  // Params are read before anything is stored, so none of the rejected calls left an event behind.
  EXPECT_EQ(methods_->list_zevirodev_events(Json())->at("count"), 0u);

  // This reader takes a single value, so its length message says "element" in the singular.
  const std::vector<std::pair<const char*, std::string>> window_cases = {
      {"null", "JSON error: invalid type: null, expected struct Params"},
      {"[]", "JSON error: invalid length 0, expected struct Params with 1 element"},
      {R"(["w",1])", "JSON error: invalid length 2, expected fewer elements in array"},
      {R"({"window_id":1})", "JSON error: invalid type: integer `1`, expected a string"},
  };
  for (const auto& [params, message] : window_cases) {
    const Result<Json> r = methods_->get_mutation_window_details(Json::parse(params));
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(r.error().display(), message) << params;
  }
  // These params are well formed, so the call gets as far as the lookup. An unknown window has its
  // own code, distinct from both the parse error and the database failure.
  const Result<Json> missing = methods_->get_mutation_window_details(Json::parse(R"(["w"])"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), -32030);
  EXPECT_EQ(missing.error().display(), "Snapshot not found: Mutation window not found: w");
}

}  // namespace
}  // namespace zv
