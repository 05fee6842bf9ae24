// ObjectiveRepo, ThreadRepo and AgentRunRepo against a real database: stored words and metadata
// read back leniently, unreadable required times leave rows out.
#include <gtest/gtest.h>

#include "storage/repo_fixture.hpp"
#include "storage/repositories/agent_run_repo.hpp"
#include "storage/repositories/objective_repo.hpp"
#include "storage/repositories/thread_repo.hpp"

namespace zv {
namespace {

using NarrativeRepoTest = testing::RepoTest;

// Writes an objective, two threads and a run through the repositories, then checks them both as
// records and as raw rows, since a round trip alone would not reveal how the values are stored.
TEST_F(NarrativeRepoTest, RecordsRoundTripThroughTheirRows) {
  Objective o = Objective::make("goal");
  o.metadata = Json::parse(R"({"b":1,"a":[1, 2]})");
  Thread parent = Thread::make(o.id, "main");
  Thread child = Thread::make(o.id, "side");
  child.parent_thread_id = parent.id;
  // One millisecond is enough to put the parent first in the list below, so stored times must keep
  // at least that precision.
  child.created_at = parent.created_at + std::chrono::milliseconds(1);
  AgentRun run = AgentRun::make(child.id, "agent");
  auto written = on_db([&](db::Connection c) {
    std::string out = outcome(ObjectiveRepo::insert(c, o));
    out += outcome(ThreadRepo::insert(c, child));  // names its parent before it exists
    out += outcome(ThreadRepo::insert(c, parent));
    out += outcome(ThreadRepo::insert(c, child));
    out += outcome(AgentRunRepo::insert(c, run));
    return out;
  });
  // The second outcome is the child refused for want of its parent. The same child is accepted
  // once the parent is stored, so a refused insert leaves nothing behind that blocks a retry.
  EXPECT_EQ(written, "okSqliteokokok");
  // Metadata is stored compact with sorted keys: {"b":1,"a":[1, 2]} becomes {"a":[1,2],"b":1}. The
  // 1 after the bar says that the unset environment is a real NULL.
  EXPECT_EQ(rows("SELECT metadata, environment_id IS NULL FROM objectives"),
            std::vector<std::string>{R"({"a":[1,2],"b":1}|1)"});

  auto back = on_db([&](db::Connection c) { return ObjectiveRepo::get(c, o.id); });
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->metadata, o.metadata);
  EXPECT_EQ(back->created_at, o.created_at);

  auto threads = on_db([&](db::Connection c) { return ThreadRepo::list_by_objective(c, o.id); });
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].id, parent.id);
  EXPECT_EQ(threads[1].parent_thread_id, parent.id);

  auto runs = on_db([&](db::Connection c) { return AgentRunRepo::list_by_thread(c, child.id); });
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].agent_name, "agent");
  EXPECT_FALSE(runs[0].ended_at.has_value());
  EXPECT_FALSE(runs[0].metadata.has_value());
  // Absent optionals are stored as SQL NULL, not as empty text or the JSON word null.
  EXPECT_EQ(rows("SELECT metadata IS NULL, ended_at IS NULL FROM agent_runs"),
            std::vector<std::string>{"1|1"});
}

// Status words match only in exact lower case, and anything else reads as Active. Metadata must be
// one whole JSON value, with blanks around it allowed; text that does not parse reads as absent
// and does not cost the row.
TEST_F(NarrativeRepoTest, StoredStatusWordsAndMetadataReadLeniently) {
  struct Case {
    const char* status;
    const char* metadata;  // SQL literal
    ZevirodevStatus expected_status;
    std::optional<Json> expected_metadata;
  };
  // SQL NULL and the text 'null' differ: the first expects no metadata, the second expects
  // metadata that holds a JSON null. In {"a":1} x the trailing x spoils the whole value, although
  // its start would parse.
  const Case cases[] = {
      {"active", "NULL", ZevirodevStatus::Active, std::nullopt},
      {"Completed", "'not json'", ZevirodevStatus::Active, std::nullopt},
      {"ACTIVE", "'  [1]  '", ZevirodevStatus::Active, Json::parse("[1]")},
      {"", R"('{"a":1} x')", ZevirodevStatus::Active, std::nullopt},
      {"paused", "'{\"a\":{\"b\":null}}'", ZevirodevStatus::Active,
       Json::parse(R"({"a":{"b":null}})")},
      {"completed", "'null'", ZevirodevStatus::Completed, Json()},
      {"failed", "'3'", ZevirodevStatus::Failed, Json(3)},
      {"cancelled", "''", ZevirodevStatus::Cancelled, std::nullopt},
  };
  std::string sql;
  int i = 0;
  // The index fills the last digit of the seconds, so the table has room for ten cases: case 7
  // gets 00:00:07, but an eleventh would get the malformed 00:00:010.
  for (const Case& c : cases) {
    // created_at spaced a second apart so that the newest-first list is the reverse order
    sql +=
        "INSERT INTO objectives (id, description, status, created_at, updated_at, metadata) "
        "VALUES ('o" +
        std::to_string(i) + "', 'd', '" + c.status + "', '2024-01-01T00:00:0" + std::to_string(i) +
        "+00:00', '2024-01-01T00:00:00+00:00', " + c.metadata + ");";
    ++i;
  }
  seed(sql);
  auto listed = on_db([](db::Connection c) { return ObjectiveRepo::list(c); });
  ASSERT_EQ(listed.size(), std::size(cases));
  for (std::size_t k = 0; k < listed.size(); ++k) {
    // The list is newest first, so row k belongs to the case counted from the end: with eight
    // cases, row 0 is cases[7], the cancelled one.
    const Case& c = cases[std::size(cases) - 1 - k];
    SCOPED_TRACE(c.status);
    EXPECT_EQ(listed[k].status, c.expected_status);
    EXPECT_EQ(listed[k].metadata, c.expected_metadata);
  }
}

// The run is completed twice with different statuses. The second call is not refused for a run
// that has already ended, and it replaces the status while the start time and agent name stay as
// seeded.
TEST_F(NarrativeRepoTest, CompletingARunSetsStatusAndEndAndLeavesTheRest) {
  seed_narrative();
  for (ZevirodevStatus status : {ZevirodevStatus::Failed, ZevirodevStatus::Cancelled}) {
    EXPECT_EQ(on_db([status](db::Connection c) {
                return outcome(AgentRunRepo::complete(c, "r1", status));
              }),
              "ok");
    auto runs = on_db([](db::Connection c) { return AgentRunRepo::list_by_thread(c, "t1"); });
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, status);
    EXPECT_TRUE(runs[0].ended_at.has_value());
    EXPECT_EQ(format_json_time(runs[0].started_at), "2024-01-01T00:00:00Z");
    EXPECT_EQ(runs[0].agent_name, "agent");
  }
  EXPECT_EQ(rows("SELECT status FROM agent_runs"), std::vector<std::string>{"cancelled"});
  // Completing an unknown run succeeds, so callers cannot use the outcome to learn whether the run
  // exists.
  EXPECT_EQ(on_db([](db::Connection c) {
              return outcome(AgentRunRepo::complete(c, "nobody", ZevirodevStatus::Completed));
            }),
            "ok");
}

// A required time that cannot be read makes the row unusable: the list skips it and get fails. An
// optional one only reads as absent, so run r2 stays in its list without an end time.
TEST_F(NarrativeRepoTest, UnreadableTimesFailRequiredFieldsOnly) {
  seed_narrative();
  // The bad thread's created_at has a space in place of the T and no offset, which is enough to be
  // unreadable; its updated_at is well formed.
  seed(
      "INSERT INTO threads (id, objective_id, name, status, created_at, updated_at) VALUES "
      "('bad', 'o1', 'n', 'active', '2024-01-01 10:00:00', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO agent_runs (id, thread_id, agent_name, status, started_at, ended_at) VALUES "
      "('r2', 't1', 'agent', 'completed', '2024-01-02T00:00:00+00:00', 'later');");
  auto threads = on_db([](db::Connection c) { return ThreadRepo::list_by_objective(c, "o1"); });
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].id, "t1");
  EXPECT_EQ(on_db([](db::Connection c) { return outcome(ThreadRepo::get(c, "bad")); }), "Sqlite");

  auto runs = on_db([](db::Connection c) { return AgentRunRepo::list_by_thread(c, "t1"); });
  ASSERT_EQ(runs.size(), 2u);
  // r2 starts a day after the seeded r1 and so takes the second place.
  EXPECT_EQ(runs[1].id, "r2");
  EXPECT_FALSE(runs[1].ended_at.has_value());
}

TEST_F(NarrativeRepoTest, MissingRowsAreNoneOrEmpty) {
  auto r = on_db([](db::Connection c) {
    auto o = ObjectiveRepo::get(c, "x");
    auto t = ThreadRepo::get(c, "x");
    auto lo = ObjectiveRepo::list(c);
    auto lt = ThreadRepo::list_by_objective(c, "x");
    auto lr = AgentRunRepo::list_by_thread(c, "x");
    // For the two gets, the first test says that the call succeeded and the second that it found
    // no row; a database error would therefore not pass as a missing record.
    return o && !*o && t && !*t && lo && lo->empty() && lt && lt->empty() && lr && lr->empty();
  });
  EXPECT_TRUE(r);
}

// The database is empty, so the objective and the thread named here do not exist and both inserts
// are refused.
TEST_F(NarrativeRepoTest, ForeignKeysGuardThreadsAndRuns) {
  auto r = on_db([](db::Connection c) {
    std::string out = outcome(ThreadRepo::insert(c, Thread::make("no-objective", "n")));
    return out + "/" + outcome(AgentRunRepo::insert(c, AgentRun::make("no-thread", "a")));
  });
  EXPECT_EQ(r, "Sqlite/Sqlite");
}

}  // namespace
}  // namespace zv
