// MutationWindowRepo and ChangeSetRepo against a real database.
#include <gtest/gtest.h>

#include "storage/repo_fixture.hpp"
#include "storage/repositories/change_set_repo.hpp"
#include "storage/repositories/mutation_window_repo.hpp"

namespace zv {
namespace {

using MutationRepoTest = testing::RepoTest;

// Follows one window from insert to a second completion. A new window reads back with high
// confidence and neither an after snapshot nor an end time, and complete may be called again on a
// closed window, replacing what the previous call stored.
TEST_F(MutationRepoTest, WindowOpensHighAndCompletingOverwritesEveryTime) {
  seed_narrative();
  const MutationWindow w = MutationWindow::make("exec", "before", "r1");
  // outcome turns the repository's Result into text inside the callback. If the Result were
  // returned as it is, a repository failure would become a failure of the call and on_db would
  // fail the test before the kind could be compared.
  EXPECT_EQ(on_db([w](db::Connection c) { return outcome(MutationWindowRepo::insert(c, w)); }),
            "ok");

  auto open = on_db([id = w.id](db::Connection c) { return MutationWindowRepo::get(c, id); });
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->confidence, ConfidenceLevel::High);
  EXPECT_FALSE(open->snapshot_after.has_value());
  EXPECT_FALSE(open->ended_at.has_value());
  EXPECT_EQ(open->started_at, w.started_at);
  EXPECT_EQ(open->execution_id, "exec");

  // Confidence goes from high to low and back to high, so the second pass shows that a lowered
  // level can rise again and that "first" does not stick.
  for (auto [after, level] :
       {std::pair{"first", ConfidenceLevel::Low}, std::pair{"second", ConfidenceLevel::High}}) {
    auto done = on_db([id = w.id, after, level](db::Connection c) {
      return outcome(MutationWindowRepo::complete(c, id, after, level));
    });
    EXPECT_EQ(done, "ok");
  }
  auto closed = on_db([id = w.id](db::Connection c) { return MutationWindowRepo::get(c, id); });
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->snapshot_after, "second");
  EXPECT_EQ(closed->confidence, ConfidenceLevel::High);
  EXPECT_TRUE(closed->ended_at.has_value());
  EXPECT_EQ(rows("SELECT confidence FROM mutation_windows"), std::vector<std::string>{"high"});

  // An unknown id succeeds and creates nothing.
  EXPECT_EQ(on_db([](db::Connection c) {
              return outcome(MutationWindowRepo::complete(c, "nope", "s", ConfidenceLevel::Low));
            }),
            "ok");
  // The one row is the window inserted above: complete updates a window but does not insert one
  // for an id it cannot find.
  EXPECT_EQ(rows("SELECT count(*) FROM mutation_windows"), std::vector<std::string>{"1"});
}

// Only the exact lower-case word low reads as Low; LOW, Low, medium and an empty word fall back to
// High. An end time that cannot be read becomes an absent one, and the row is still listed.
TEST_F(MutationRepoTest, StoredWordsAndEndTimesReadLeniently) {
  seed_narrative();
  struct Case {
    const char* id;
    const char* confidence;
    // Spliced into the INSERT without added quotes, so a text value brings its own and NULL stays
    // a real null.
    const char* ended_at;  // SQL literal
    ConfidenceLevel level;
    std::optional<std::string> ended_json;
  };
  // In w1 the offset is applied: 12:00 at +02:00 is 10:00 UTC, hence the expected 10:00:00Z.
  const Case cases[] = {
      {"w1", "low", "'2024-05-01T12:00:00+02:00'", ConfidenceLevel::Low, "2024-05-01T10:00:00Z"},
      {"w2", "LOW", "'soon'", ConfidenceLevel::High, std::nullopt},
      {"w3", "Low", "NULL", ConfidenceLevel::High, std::nullopt},
      {"w4", "medium", "'2024-05-01T10:00:00Z'", ConfidenceLevel::High, "2024-05-01T10:00:00Z"},
      {"w5", "", "NULL", ConfidenceLevel::High, std::nullopt},
  };
  for (const Case& c : cases) {
    seed(std::string("INSERT INTO mutation_windows (id, execution_id, snapshot_before, "
                     "confidence, started_at, ended_at, agent_run_id) VALUES ('") +
         c.id + "', 'e', 'b', '" + c.confidence + "', '2024-05-01T09:00:00+00:00', " + c.ended_at +
         ", 'r1')");
  }
  auto windows = on_db([](db::Connection c) { return MutationWindowRepo::list_by_run(c, "r1"); });
  // The loop below pairs rows with cases by index, so the sizes must agree first. The rows share
  // one started_at, so the pairing also relies on ties coming back in insertion order.
  ASSERT_EQ(windows.size(), std::size(cases));
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(windows[i].confidence, cases[i].level);
    const std::optional<std::string> ended =
        windows[i].ended_at ? std::optional(format_json_time(*windows[i].ended_at)) : std::nullopt;
    EXPECT_EQ(ended, cases[i].ended_json);
  }
}

// Listing and getting treat a bad start time differently: the list drops the row and still
// succeeds, while get reports a Sqlite error. An id with no row is not an error and gives an empty
// optional.
TEST_F(MutationRepoTest, UnreadableStartLeavesTheWindowOutAndFailsItsGet) {
  seed_narrative();
  // The unreadable row goes in first, so a listing that stopped at it would miss the good one.
  seed(
      "INSERT INTO mutation_windows (id, execution_id, snapshot_before, started_at, "
      "agent_run_id) VALUES ('bad', 'e', 'b', 'yesterday', 'r1'), "
      "('good', 'e', 'b', '2024-05-01T09:00:00+00:00', 'r1')");
  auto listed = on_db([](db::Connection c) { return MutationWindowRepo::list_by_run(c, "r1"); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "good");
  EXPECT_EQ(on_db([](db::Connection c) { return outcome(MutationWindowRepo::get(c, "bad")); }),
            "Sqlite");
  auto none = on_db([](db::Connection c) { return MutationWindowRepo::get(c, "missing"); });
  EXPECT_FALSE(none.has_value());
}

TEST_F(MutationRepoTest, ChangeSetsListOldestFirstWithFreeOperationWords) {
  seed_narrative();
  const MutationWindow w = MutationWindow::make("exec", "before", "r1");
  ChangeSet first = ChangeSet::make(w.id, "a.txt", "create");
  // The explicit length keeps the zero byte and the y after it; built from the bare literal, the
  // string would end at "x".
  first.content_after = std::string("x\0y", 3);
  ChangeSet second = ChangeSet::make(w.id, "b.txt", "rename");
  second.content_before = "old";
  second.diff = "@@\n";
  second.created_at = first.created_at + std::chrono::seconds(1);
  auto r = on_db([&](db::Connection c) {
    // The window has to be stored before its change sets, which reference it by foreign key. The
    // change sets then go in newest first, so the order expected below can only come from
    // created_at.
    std::string out = outcome(MutationWindowRepo::insert(c, w));
    out += outcome(ChangeSetRepo::insert(c, second));
    out += outcome(ChangeSetRepo::insert(c, first));
    return out;
  });
  EXPECT_EQ(r, "okokok");

  auto listed =
      on_db([id = w.id](db::Connection c) { return ChangeSetRepo::list_by_window(c, id); });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].file_path, "a.txt");
  EXPECT_EQ(listed[0].content_after, std::string("x\0y", 3));
  EXPECT_FALSE(listed[0].content_before.has_value());
  EXPECT_EQ(listed[1].operation, "rename");
  EXPECT_EQ(listed[1].diff, "@@\n");
  EXPECT_EQ(listed[1].created_at, second.created_at);

  auto empty = on_db([](db::Connection c) { return ChangeSetRepo::list_by_window(c, "none"); });
  EXPECT_TRUE(empty.empty());
}

// Nothing is seeded here, so the run and the window named by these records do not exist. Both
// inserts are refused, and the violation surfaces as the general Sqlite kind.
TEST_F(MutationRepoTest, ForeignKeysGuardWindowsAndChangeSets) {
  const MutationWindow orphan = MutationWindow::make("e", "b", "no-run");
  const ChangeSet loose = ChangeSet::make("no-window", "a", "create");
  auto r = on_db([&](db::Connection c) {
    std::string out = outcome(MutationWindowRepo::insert(c, orphan));
    return out + "/" + outcome(ChangeSetRepo::insert(c, loose));
  });
  EXPECT_EQ(r, "Sqlite/Sqlite");
}

}  // namespace
}  // namespace zv
