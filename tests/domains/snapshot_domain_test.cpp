/*
 * Checks what creating a snapshot leaves behind and how it is looked up again. Creation settles
 * the thread, writes a reference to a tree in the shadow repository and then inserts a row, in
 * that order, so the failure tests look for a reference that stayed behind without its row. The
 * fixture wires the domain by hand over a temporary workspace and seeds one objective, one thread
 * t1 and one run r1. It can be started a second time with the remote flag, which turns foreign
 * keys off.
 */
#include "domains/snapshot_domain.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shadow_git/shadow_fixture.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "storage/db.hpp"
#include "storage/sqlite.hpp"
#include "trace/trace_recorder.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::git_in;
using testing::TempDir;

// Part of the message expected when the row insert is refused because its run does not exist.
constexpr const char* kExecuteReturnedResults =
    "Execute returned results - did you mean to call query?";

// The row columns createSnapshot sets, with NULL shown as "NULL" (as sqlite3's quote() does).
struct StoredRow {
  // Five of these come through quote(), so text carries its single quotes, as in 't1' with the
  // quotes included. snapshot_type is selected bare and compares without them.
  std::string thread_id, git_ref, description, tags, snapshot_type, agent_run_id;
};

class SnapshotDomainTest : public ::testing::Test {
 protected:
  void SetUp() override { start(/*remote=*/false); }

  // SetUp has already called this once when a test calls it again. The other database file name
  // gives the second call an empty database, so seeding the same ids does not collide, while the
  // shadow repository is the same directory both times.
  void start(bool remote) {
    const fs::path ws = dir.path() / "ws";
    const fs::path data = ws / ".ostrel";
    fs::create_directories(ws);
    auto repo = ShadowRepository::init(data / "shadow");
    ASSERT_TRUE(repo) << repo.error().display();
    auto opened = sqlite::create_shared_db(data / (remote ? "remote.db" : "zevirodev.db"), remote);
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
    // Rows go in parents first, objective, thread, run, because each names the one before it and
    // foreign keys may be on.
    auto seeded = db->call([](db::Connection& c) {
      return c.exec_batch(
          "INSERT INTO objectives (id, description, created_at, updated_at) "
          "VALUES ('o1', 'o', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
          "INSERT INTO threads (id, objective_id, name, created_at, updated_at) "
          "VALUES ('t1', 'o1', 'n', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
          "INSERT INTO agent_runs (id, thread_id, agent_name, started_at) "
          "VALUES ('r1', 't1', 'a', '2024-01-01T00:00:00+00:00');");
    });
    ASSERT_TRUE(seeded) << seeded.error().display();
    shadow = std::make_shared<ShadowRepository>(*repo);
    auto manager = std::make_shared<SnapshotManager>(*repo, ws, data);
    // emplace destroys the domain of an earlier start before building the new one over the new
    // database.
    domain.emplace(manager, shadow, db, ws, "env-1", std::make_shared<TraceRecorder>(db, "env-1"),
                   data / "archives", "ostrel-narrative@localhost",
                   std::make_shared<const DataDirectory>(
                       open_data_directory(data, DataDirOrigin::Named).value()));
  }

  // Gives nullopt both when no row has this id and when the query fails, so callers assert on the
  // result before they read a field.
  std::optional<StoredRow> stored(const std::string& id) {
    auto row = db->call([id](db::Connection& c) {
      return db::query_one(
          c,
          "SELECT quote(thread_id), quote(git_ref), quote(description), quote(tags), "
          "snapshot_type, quote(agent_run_id) FROM snapshots WHERE id = ?",
          [](const db::Row& r) -> Result<StoredRow> {
            // The column numbers follow the SELECT above and the order of the fields in StoredRow;
            // a change to one needs the same change in the other two.
            return StoredRow{ZV_TRY(r.text(0)), ZV_TRY(r.text(1)), ZV_TRY(r.text(2)),
                             ZV_TRY(r.text(3)), ZV_TRY(r.text(4)), ZV_TRY(r.text(5))};
          },
          id);
    });
    return row ? *row : std::nullopt;
  }
  // One line per reference, with its object type and full name, and an empty string when there are
  // none. Tests compare the whole text, so an unexpected reference fails them too.
  std::string refs() {
    return git_in(shadow->path(), "for-each-ref --format='%(objecttype) %(refname)'");
  }

  TempDir dir;
  std::shared_ptr<AsyncDb> db;
  std::shared_ptr<ShadowRepository> shadow;
  std::optional<SnapshotDomain> domain;
};

TEST_F(SnapshotDomainTest, FilesTheSnapshotUnderTheRunsThread) {
  auto made = domain->create_snapshot("r1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->ref_name, "refs/snapshots/t1/" + made->snapshot_id);
  // The workspace contains only .ostrel, which is left out of the snapshot, so this is the id git
  // gives an empty tree.
  EXPECT_EQ(made->tree_hash, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_EQ(refs(), "tree " + made->ref_name + "\n");
  auto row = stored(made->snapshot_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->thread_id, "'t1'");
  EXPECT_EQ(row->git_ref, "'" + made->ref_name + "'");
  // A description that was not given is stored as an empty string, while tags not given are stored
  // as NULL.
  EXPECT_EQ(row->description, "''");
  EXPECT_EQ(row->tags, "NULL");
  EXPECT_EQ(row->snapshot_type, "execution");

  // Unchanged content gives the same tree again but a new snapshot id, so snapshots are not merged
  // by content.
  auto again = domain->create_snapshot("r1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tree_hash, made->tree_hash);
  EXPECT_NE(again->snapshot_id, made->snapshot_id);

  EXPECT_EQ(domain->get_tree_hash_for_snapshot(made->snapshot_id).value(), made->tree_hash);
  EXPECT_EQ(domain->find_git_ref_for_snapshot(made->snapshot_id).value(), made->ref_name);
}

TEST_F(SnapshotDomainTest, StoresGivenThreadDescriptionAndTags) {
  using Tags = std::optional<std::vector<std::string>>;
  struct Case {
    std::optional<std::string> thread;
    std::optional<std::string> description;
    Tags tags;
    std::string want_thread, want_description, want_tags;
  };
  // Neither "other" nor "x/y" has a row in threads, so a given thread id is stored without one
  // even with foreign keys on. An empty tag list is stored as [] and stays distinct from no tags,
  // hence the explicit empty vector: Tags{} would mean no value.
  const Case cases[] = {
      {"other", "d", Tags{{"a", "b"}}, "'other'", "'d'", R"('["a","b"]')"},
      {std::nullopt, std::nullopt, Tags{std::vector<std::string>{}}, "'t1'", "''", "'[]'"},
      {"x/y", std::nullopt, std::nullopt, "'x/y'", "''", "NULL"},
  };
  for (const auto& c : cases) {
    auto made = domain->create_snapshot("r1", c.thread, c.description, c.tags);
    ASSERT_TRUE(made) << made.error().display();
    auto row = stored(made->snapshot_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->thread_id, c.want_thread);
    EXPECT_EQ(row->description, c.want_description);
    EXPECT_EQ(row->tags, c.want_tags);
  }
}

TEST_F(SnapshotDomainTest, AnUnknownRunKeepsTheReferenceButNoRowWhileForeignKeysHold) {
  auto made = domain->create_snapshot("ghost", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), -32002);
  EXPECT_NE(made.error().display().find(kExecuteReturnedResults), std::string::npos)
      << made.error().display();
  const std::string listed = refs();
  // The failed call returns no snapshot id, so only the prefix can be checked. The run has no
  // thread to be found, and its own id takes that place in the name.
  EXPECT_TRUE(listed.starts_with("tree refs/snapshots/ghost/")) << listed;
  auto count = db->call([](db::Connection& c) {
    return db::query_one(c, "SELECT count(*) FROM snapshots",
                         [](const db::Row& r) { return r.int64(0); });
  });
  EXPECT_EQ(count.value(), std::optional<std::int64_t>(0));
}

TEST_F(SnapshotDomainTest, WithoutForeignKeysAnUnknownRunIsItsOwnThread) {
  start(/*remote=*/true);
  auto made = domain->create_snapshot("ghost", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->ref_name, "refs/snapshots/ghost/" + made->snapshot_id);
  EXPECT_EQ(stored(made->snapshot_id)->thread_id, "'ghost'");
}

TEST_F(SnapshotDomainTest, AnEmptyThreadFailsAtTheReferenceBeforeAnyRow) {
  // An empty thread that was given counts as given: it is not replaced by the run's thread t1, and
  // the name gets the double slash that git refuses.
  auto made = domain->create_snapshot("r1", std::string(), std::nullopt, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), -32600);
  EXPECT_TRUE(made.error().display().starts_with(
      "Invalid operation: Failed to create ref 'refs/snapshots//"))
      << made.error().display();
  EXPECT_EQ(refs(), "");  // not normalised into another name either
}

TEST_F(SnapshotDomainTest, LookupsReportMissingSnapshots) {
  auto tree = domain->get_tree_hash_for_snapshot("x");
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().code(), -32030);
  EXPECT_EQ(tree.error().display(), "Snapshot not found: x");

  // This row has no git_ref and is marked deleted. The first serves the reference lookup, which
  // must answer as it does for an id without a row; the second serves the tree lookup further
  // down.
  ASSERT_TRUE(db->call([](db::Connection& c) {
    return db::execute(
        c,
        "INSERT INTO snapshots (id, tree_hash, created_at, agent_run_id, deleted_at) "
        "VALUES ('s0', 'abc', '2024-01-01T00:00:00+00:00', 'r1', 'then')");
  }));
  for (const std::string id : {"s0", "missing"}) {
    auto ref = domain->find_git_ref_for_snapshot(id);
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().code(), -32030);
    EXPECT_EQ(ref.error().display(), "Snapshot not found: No git ref for snapshot: " + id);
  }
  EXPECT_EQ(domain->get_tree_hash_for_snapshot("s0").value(), "abc");  // soft-deleted still found

  db->close_for_test();
  // A database failure keeps its own error kind and is not reported as a missing snapshot.
  auto closed = domain->find_git_ref_for_snapshot("s0");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ZevirodevError::Kind::AsyncSqlite);
  // With the database gone the thread falls back to the run id, and the row then cannot be made.
  auto made = domain->create_snapshot("r1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), ZevirodevError::Kind::AsyncSqlite);
  // The reference lies under r1, not t1, and it remains although the call failed.
  EXPECT_NE(refs().find("refs/snapshots/r1/"), std::string::npos);
}

}  // namespace
}  // namespace zv
