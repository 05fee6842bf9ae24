// SnapshotRepo against a real database: which rows each read returns, in which order, and what
// bad stored data does.
#include "storage/repositories/snapshot_repo.hpp"

#include <gtest/gtest.h>

#include "storage/repo_fixture.hpp"

namespace zv {
namespace {

// Seeds rows as raw SQL instead of through SnapshotRepo::insert, so a test can choose ids, times
// and run ids freely, including a time the repo cannot read.
class SnapshotRepoTest : public testing::RepoTest {
 protected:
  // `run` is spliced in as an SQL expression, so a caller supplies the quotes itself, as in
  // "'r1'". That is what lets a test pass NULL or build an id with char(0).
  void add(const std::string& id, const std::string& hash, const std::string& created_at,
           const std::string& run = "NULL") {
    seed("INSERT INTO snapshots (id, tree_hash, created_at, agent_run_id) VALUES ('" + id + "', '" +
         hash + "', '" + created_at + "', " + run + ")");
  }

  // A failed read turns into a single "error: ..." entry, so comparing with the expected ids fails
  // and prints the message.
  static std::vector<std::string> ids(const Result<std::vector<Snapshot>>& list) {
    std::vector<std::string> out;
    if (!list) return {"error: " + list.error().display()};
    for (const Snapshot& s : *list) out.push_back(s.id);
    return out;
  }
};

TEST_F(SnapshotRepoTest, InsertStoresOnlyTheRecordColumnsAndReadsBack) {
  // The run r1 has to exist before the insert, because the foreign key on agent_run_id is
  // enforced.
  seed_narrative();
  Snapshot s = Snapshot::make("abc");
  s.agent_run_id = "r1";
  const std::string result =
      on_db([s](db::Connection c) { return outcome(SnapshotRepo::insert(c, s)); });
  EXPECT_EQ(result, "ok");
  // These columns have no value from the record: the type comes out as "execution" and each IS
  // NULL yields 1.
  EXPECT_EQ(rows("SELECT snapshot_type, environment_id IS NULL, git_ref IS NULL, "
                 "deleted_at IS NULL FROM snapshots"),
            std::vector<std::string>{"execution|1|1|1"});

  auto back = on_db([id = s.id](db::Connection c) { return SnapshotRepo::get(c, id); });
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->tree_hash, "abc");
  EXPECT_EQ(back->created_at, s.created_at);
  EXPECT_EQ(back->agent_run_id, "r1");
  EXPECT_FALSE(back->description.has_value());
}

TEST_F(SnapshotRepoTest, InsertNamingAnUnknownAgentRunFailsWithForeignKeysOn) {
  Snapshot s = Snapshot::make("abc");
  s.agent_run_id = "nobody";
  auto r = on_db([s](db::Connection c) {
    auto inserted = SnapshotRepo::insert(c, s);
    return inserted ? std::string("ok") : inserted.error().display();
  });
  EXPECT_NE(r.find("FOREIGN KEY constraint failed"), std::string::npos) << r;
}

TEST_F(SnapshotRepoTest, ReadsFindNothingWithoutError) {
  auto r = on_db([](db::Connection c) {
    auto a = SnapshotRepo::get(c, "missing");
    auto b = SnapshotRepo::get_by_hash(c, "missing");
    auto l = SnapshotRepo::list_by_run(c, "missing");
    // Finding nothing is a successful result in each read: an empty optional from the two gets, an
    // empty vector from the list. An error in one of them makes the whole expression false.
    return a && !*a && b && !*b && l && l->empty();
  });
  EXPECT_TRUE(r);
}

TEST_F(SnapshotRepoTest, ListsOrderAndFilter) {
  seed_narrative();
  add("old", "h", "2024-01-01T10:00:00+00:00", "'r1'");
  add("new", "h", "2024-01-01T11:00:00+00:00", "'r1'");
  add("loose", "other", "2024-01-01T12:00:00+00:00");
  // Marks the later of the two "h" rows as deleted, so the reads below return it only if they
  // ignore deleted_at.
  seed("UPDATE snapshots SET deleted_at = '2024-02-01T00:00:00+00:00' WHERE id = 'new'");

  auto newest = on_db([](db::Connection c) { return SnapshotRepo::get_by_hash(c, "h"); });
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->id, "new");  // deleted rows are not filtered

  // A run's list goes oldest first, the opposite of the timeline below.
  EXPECT_EQ(ids(on_db([](db::Connection c) { return SnapshotRepo::list_by_run(c, "r1"); })),
            (std::vector<std::string>{"old", "new"}));

  struct Case {
    std::optional<std::int64_t> limit, offset;
    std::vector<std::string> expected;
  };
  // Over the order loose, new, old, an offset of 1 without a limit leaves new and old. A limit of
  // -1 sets no bound, so with offset 2 only old remains, and offset 3 skips all three rows.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"loose", "new", "old"}},
      {2, std::nullopt, {"loose", "new"}},
      {std::nullopt, 1, {"new", "old"}},
      {-1, 2, {"old"}},
      {10, 3, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(on_db([c](db::Connection conn) {
                return SnapshotRepo::get_timeline(conn, c.limit, c.offset);
              })),
              c.expected);
  }
}

// The runs' snapshots come run by run in the order asked, each run's oldest first with ties in
// insertion order, and an id matches only itself, even one holding a NUL byte.
TEST_F(SnapshotRepoTest, ListByManyRunsKeepsTheirOrderAndMatchesIdsExactly) {
  add("a", "h", "2024-01-01T10:00:00+00:00", "'r1'");
  add("z", "h", "2024-01-01T08:00:00+00:00", "'r1' || char(0) || 'x'");
  add("c", "h", "2024-01-01T09:00:00+00:00", "'r2'");
  add("b", "h", "2024-01-01T10:00:00+00:00", "'r1'");
  add("y", "h", "2024-01-01T07:00:00+00:00", "'r1'");
  // The explicit lengths keep the NUL inside the string. Built from the literal alone, both ids
  // would end at the NUL and become plain "r1".
  const std::string nul_id("r1\0x", 4);
  const std::string nul_prefix("r1\0", 3);
  struct Case {
    std::vector<std::string> runs;
    std::vector<std::string> expected;
  };
  // In the first case r2 gives c, then r1 gives y (07:00) before a and b, which tie at 10:00 and
  // keep insertion order, then the NUL id gives z. The unknown run adds nothing.
  const Case cases[] = {
      {{"r2", "r1", nul_id, "nothing"}, {"c", "y", "a", "b", "z"}},
      {{nul_id}, {"z"}},
      {{nul_prefix}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        ids(on_db([c](db::Connection conn) { return SnapshotRepo::list_by_runs(conn, c.runs); })),
        c.expected);
  }
}

TEST_F(SnapshotRepoTest, TimelineDefaultsToAHundredRows) {
  std::string sql;
  // One row more than the default limit, so a missing limit would show as 101.
  for (int i = 0; i < 101; ++i) {
    sql += "INSERT INTO snapshots (id, tree_hash, created_at) VALUES ('s" + std::to_string(i) +
           "', 'h', '2024-01-01T00:00:00+00:00');";
  }
  seed(sql);
  auto all = on_db(
      [](db::Connection c) { return SnapshotRepo::get_timeline(c, std::nullopt, std::nullopt); });
  EXPECT_EQ(all.size(), 100u);
}

TEST_F(SnapshotRepoTest, UnreadableCreatedAtLeavesTheRowOutAndFailsItsGet) {
  seed_narrative();
  add("good", "h", "2024-01-01T10:00:00+00:00", "'r1'");
  // This time has a blank for the "T" and no offset. The list drops the row and still succeeds,
  // whereas asking for it by id is an error.
  add("bad", "h", "2024-01-01 10:00:00", "'r1'");
  EXPECT_EQ(ids(on_db([](db::Connection c) { return SnapshotRepo::list_by_run(c, "r1"); })),
            std::vector<std::string>{"good"});
  EXPECT_EQ(on_db([](db::Connection c) { return outcome(SnapshotRepo::get(c, "bad")); }), "Sqlite");
  // The database thread keeps serving.
  EXPECT_EQ(on_db([](db::Connection c) { return outcome(SnapshotRepo::get(c, "good")); }), "ok");
}

}  // namespace
}  // namespace zv
