// Failure paths of the snapshot lifecycle operations that the engine binary cannot be made to
// hit: a database that refuses the row update or the query, references already gone, a
// safety snapshot that cannot be stored.
#include <gtest/gtest.h>

#include <string>

#include "domain_fixture.hpp"
#include "shadow_git/shadow_fixture.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::git_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class SnapshotLifecycleTest : public ::testing::Test {
 protected:
  // Foreign keys off, as with --remote, unless a test asks for them.
  void start(bool remote = true) {
    engine.reset();
    engine.emplace(dir.path(), remote);
    db = engine->db;
    shadow = engine->shadow;
    domain = engine->domain;
  }
  void SetUp() override { start(); }

  fs::path ws() const { return engine->ws; }
  CreateSnapshotResult snapshot(const std::string& thread = "t1") {
    auto made = domain->create_snapshot("r1", thread, std::nullopt, std::nullopt);
    EXPECT_TRUE(made) << made.error().display();
    return made.value_or(CreateSnapshotResult{});
  }
  void exec(const std::string& sql) {
    auto done = db->call([sql](db::Connection& c) { return c.exec_batch(sql.c_str()); });
    ASSERT_TRUE(done) << done.error().display();
  }
  std::string one(const std::string& sql) {
    auto got = db->call([sql](db::Connection& c) {
      return db::query_one(c, sql, [](const db::Row& r) { return r.text(0); });
    });
    return got && *got ? **got : "<none>";
  }
  std::string refs() { return git_in(shadow->path(), "for-each-ref --format='%(refname)'"); }
  static std::string message(const ZevirodevError& e) { return e.display(); }

  TempDir dir;
  std::optional<testing::DomainEngine> engine;
  std::shared_ptr<AsyncDb> db;
  std::shared_ptr<ShadowRepository> shadow;
  std::shared_ptr<SnapshotDomain> domain;
};

TEST_F(SnapshotLifecycleTest, DeleteReportsOnlyTheRowUpdatesFailure) {
  const auto s = snapshot();
  exec(
      "CREATE TRIGGER no_marks BEFORE UPDATE OF deleted_at ON snapshots "
      "BEGIN SELECT RAISE(ABORT, 'rows are kept'); END;");
  auto deleted = domain->delete_snapshot(s.snapshot_id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), ZevirodevError::Kind::AsyncSqlite);
  EXPECT_NE(message(deleted.error()).find("rows are kept"), std::string::npos)
      << message(deleted.error());
  // The reference went first; the row stays live.
  EXPECT_EQ(refs(), "");
  EXPECT_EQ(one("SELECT quote(deleted_at) FROM snapshots"), "NULL");

  exec("DROP TRIGGER no_marks;");
  // The reference is gone already and that is fine.
  EXPECT_TRUE(domain->delete_snapshot(s.snapshot_id));
  EXPECT_NE(one("SELECT quote(deleted_at) FROM snapshots"), "NULL");
}

TEST_F(SnapshotLifecycleTest, PruneGoesOnPastSnapshotsWithoutReferences) {
  const auto a = snapshot();
  const auto b = snapshot();
  const auto c = snapshot();
  ASSERT_EQ(git_in(shadow->path(), "update-ref -d " + a.ref_name), "");
  exec("UPDATE snapshots SET git_ref = NULL WHERE id = '" + b.snapshot_id + "';");

  auto pruned = domain->prune_snapshots(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(pruned) << pruned.error().display();
  EXPECT_EQ(pruned->pruned_ids,
            (std::vector<std::string>{a.snapshot_id, b.snapshot_id, c.snapshot_id}));
  EXPECT_EQ(pruned->pruned_count, 3u);
  // A row without a reference name cannot say which reference is its own.
  EXPECT_EQ(refs(), b.ref_name + "\n");
  EXPECT_EQ(one("SELECT CAST(count(*) AS TEXT) FROM snapshots WHERE deleted_at IS NULL"), "0");
  EXPECT_EQ(domain->prune_snapshots(std::nullopt, std::nullopt, std::nullopt)->pruned_count, 0u);
}

TEST_F(SnapshotLifecycleTest, PruneGoesOnPastARowThatRefusesItsMark) {
  const auto a = snapshot();
  const auto b = snapshot();
  const auto c = snapshot();
  exec("CREATE TRIGGER keep_b BEFORE UPDATE OF deleted_at ON snapshots WHEN OLD.id = '" +
       b.snapshot_id + "' BEGIN SELECT RAISE(ABORT, 'kept'); END;");

  auto pruned = domain->prune_snapshots(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(pruned) << pruned.error().display();
  EXPECT_EQ(pruned->pruned_ids,
            (std::vector<std::string>{a.snapshot_id, b.snapshot_id, c.snapshot_id}));
  // Every reference goes; only the refusing row stays live, and the one after it is marked.
  EXPECT_EQ(refs(), "");
  EXPECT_EQ(one("SELECT group_concat(id) FROM snapshots WHERE deleted_at IS NULL"), b.snapshot_id);
}

TEST_F(SnapshotLifecycleTest, PruneWhoseQueryFailsPrunesNothing) {
  const auto s = snapshot();
  exec("DROP TABLE snapshot_imports;");
  auto pruned = domain->prune_snapshots(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().kind(), ZevirodevError::Kind::AsyncSqlite);
  EXPECT_NE(message(pruned.error()).find("no such table: snapshot_imports"), std::string::npos)
      << message(pruned.error());
  EXPECT_EQ(refs(), s.ref_name + "\n");
  EXPECT_EQ(one("SELECT quote(deleted_at) FROM snapshots"), "NULL");
}

TEST_F(SnapshotLifecycleTest, RecoveryReportsAFailureWhileSteppingThroughTheThreadsFiles) {
  write_file(ws() / "a.txt", "a");
  const auto s = snapshot();
  write_file(ws() / "a.txt", "b");
  // A trace table whose second row fails to compute: the first row has been read by then.
  exec(
      "DROP TABLE trace_records;"
      "CREATE TABLE trace_rows (n INTEGER, execution_trace_id TEXT, file_path TEXT);"
      "INSERT INTO trace_rows VALUES (1, 'e1', 'a.txt'), (-9223372036854775807 - 1, 'e1', 'b');"
      "CREATE VIEW trace_records AS SELECT execution_trace_id, "
      "CASE WHEN abs(n) > 0 THEN file_path END AS file_path FROM trace_rows;"
      "INSERT INTO execution_traces (id, execution_id, thread_id, environment_id, started_at) "
      "VALUES ('e1', 'x', 'thr', 'env-1', '2024-01-01T00:00:00+00:00');");
  auto check = domain->check_snapshot_recovery(s.snapshot_id, "thr");
  ASSERT_FALSE(check) << "a list cut short must not pass for the thread's whole file set";
  EXPECT_EQ(check.error().kind(), ZevirodevError::Kind::AsyncSqlite);
  EXPECT_NE(message(check.error()).find("integer overflow"), std::string::npos)
      << message(check.error());
}

TEST_F(SnapshotLifecycleTest, ASafetySnapshotThatCannotBeStoredLeavesTheWorkspaceAlone) {
  start(/*remote=*/false);  // foreign keys on: a run without a row cannot own a snapshot
  write_file(ws() / "a.txt", "a");
  const auto tree = domain->snapshot_manager()->create_snapshot();
  ASSERT_TRUE(tree) << tree.error().display();
  exec("INSERT INTO snapshots (id, tree_hash, created_at) VALUES ('s1', '" + *tree +
       "', '2024-01-01T00:00:00+00:00');");
  write_file(ws() / "a.txt", "b");

  auto out = domain->checkout_snapshot("s1", CheckoutReplace{"ghost"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ZevirodevError::Kind::AsyncSqlite);
  EXPECT_EQ(read_file(ws() / "a.txt"), "b");

  auto reverted = domain->checkout_snapshot("s1", CheckoutRevert{});
  ASSERT_TRUE(reverted) << reverted.error().display();
  EXPECT_EQ(reverted->restored_tree_hash, *tree);
  EXPECT_FALSE(reverted->safety_snapshot_id);
  EXPECT_EQ(read_file(ws() / "a.txt"), "a");
}

}  // namespace
}  // namespace zv
