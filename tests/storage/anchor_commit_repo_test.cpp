// AnchorRepo's environment reader and the commit and import repositories against a real
// database.
#include <gtest/gtest.h>

#include "storage/repo_fixture.hpp"
#include "storage/repositories/anchor_repo.hpp"
#include "storage/repositories/commit_repo.hpp"
#include "storage/repositories/snapshot_import_repo.hpp"

namespace zv {
namespace {

using AnchorCommitRepoTest = testing::RepoTest;

// Reads two rows whose stored times differ in shape. The first has a blank between date and clock
// and no zone, which does not parse, so the reader puts the current time in its place instead of
// failing. The second shows what does parse: a blank with an offset, and a lower case utc suffix.
TEST_F(AnchorCommitRepoTest, EnvironmentTimesReadLenientlyAndFallBackToNow) {
  seed(
      "INSERT INTO environments (id, name, mode, created_at, updated_at, status, metadata) "
      "VALUES ('sqlish', 'a', 'local', '2024-01-01 10:00:00', '2024-01-01 10:00:00', 'active', "
      "'{\"k\": 1}'),"
      "('spaced', 'b', 'remote', '2024-01-01 10:00:00+02:00', '2024-01-01T10:00:00utc', "
      "'revoked', NULL)");
  // The two clock readings bracket the call, since a fallback time can't be known beforehand. The
  // stored 2024 value would fall below the lower bound and fail the test.
  const UtcTime before = utc_now();
  auto sqlish = on_db([](db::Connection c) { return AnchorRepo::get_environment(c, "sqlish"); });
  const UtcTime after = utc_now();
  ASSERT_TRUE(sqlish.has_value());
  EXPECT_GE(sqlish->created_at, before);
  EXPECT_LE(sqlish->created_at, after);
  EXPECT_GE(sqlish->updated_at, sqlish->created_at);
  EXPECT_EQ(sqlish->metadata, R"({"k": 1})");  // stored text, character for character

  auto spaced = on_db([](db::Connection c) { return AnchorRepo::get_environment(c, "spaced"); });
  ASSERT_TRUE(spaced.has_value());
  // The offset is applied, not dropped: 10:00 at +02:00 is 08:00 in UTC.
  EXPECT_EQ(format_json_time(spaced->created_at), "2024-01-01T08:00:00Z");
  EXPECT_EQ(format_json_time(spaced->updated_at), "2024-01-01T10:00:00Z");
  EXPECT_EQ(spaced->mode, "remote");
  EXPECT_EQ(spaced->status, "revoked");
  EXPECT_FALSE(spaced->metadata.has_value());

  auto none = on_db([](db::Connection c) { return AnchorRepo::get_environment(c, "none"); });
  EXPECT_FALSE(none.has_value());
}

// The fallback covers text that does not parse, not a value of the wrong storage type. A BLOB in
// created_at still makes the whole read an error.
TEST_F(AnchorCommitRepoTest, EnvironmentWithABlobTimeStillFails) {
  seed(
      "INSERT INTO environments (id, name, mode, created_at, updated_at, status) "
      "VALUES ('e', 'a', 'local', X'32303234', '2024-01-01T00:00:00Z', 'active')");
  EXPECT_EQ(on_db([](db::Connection c) { return outcome(AnchorRepo::get_environment(c, "e")); }),
            "Sqlite");
}

// The second record differs in tree and message but shares the hash, so the insert must fail and
// must not replace the row. The query afterwards finds one row, with tree1 and the first message.
TEST_F(AnchorCommitRepoTest, CommitHashIsUniqueAndTheFirstRowStays) {
  CommitRecord first = CommitRecord::make("c0ffee", "tree1", "t", "first", "env");
  first.notes = "n";
  const CommitRecord again = CommitRecord::make("c0ffee", "tree2", "t", "second", "env");
  auto r = on_db([&](db::Connection c) {
    std::string out = outcome(CommitRepo::insert(c, first));
    auto dup = CommitRepo::insert(c, again);
    return out + "/" + (dup ? "ok" : dup.error().display());
  });
  EXPECT_EQ(r, "ok/SQLite error: UNIQUE constraint failed: commits.commit_hash");
  EXPECT_EQ(rows("SELECT tree_hash, message, notes, parent_commit_id IS NULL, "
                 "main_repo_commit_hash IS NULL FROM commits"),
            std::vector<std::string>{"tree1|first|n|1|1"});
}

// The rows go in as newer, other, older and come back as older, newer, so the order follows
// imported_at and not insertion.
TEST_F(AnchorCommitRepoTest, ImportsListOldestFirstAndSkipUnreadableRows) {
  SnapshotImport older = SnapshotImport::make("s1", "archive");
  older.remote_environment_id = "far";
  SnapshotImport newer = SnapshotImport::make("s1", "bundle");
  // Derived from the older record's time, so the order does not hang on how close together the two
  // make calls ran.
  newer.imported_at = older.imported_at + std::chrono::seconds(5);
  newer.previous_snapshot_id = "s0";
  const SnapshotImport other = SnapshotImport::make("s2", "archive");
  EXPECT_EQ(on_db([&](db::Connection c) {
              std::string out = outcome(SnapshotImportRepo::insert(c, newer));
              out += outcome(SnapshotImportRepo::insert(c, other));
              return out + outcome(SnapshotImportRepo::insert(c, older));
            }),
            "okokok");
  // This row also belongs to s1 but has a time that can't be read. The list of two below shows
  // that it is left out without failing the others.
  seed(
      "INSERT INTO snapshot_imports (id, snapshot_id, import_method, imported_at) VALUES "
      "('bad', 's1', 'archive', 'whenever')");

  auto listed =
      on_db([](db::Connection c) { return SnapshotImportRepo::list_by_snapshot(c, "s1"); });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, older.id);
  EXPECT_EQ(listed[0].remote_environment_id, "far");
  EXPECT_FALSE(listed[0].remote_snapshot_ref_id.has_value());
  EXPECT_EQ(listed[1].id, newer.id);
  EXPECT_EQ(listed[1].previous_snapshot_id, "s0");
  EXPECT_EQ(listed[1].imported_at, newer.imported_at);

  auto empty =
      on_db([](db::Connection c) { return SnapshotImportRepo::list_by_snapshot(c, "none"); });
  EXPECT_TRUE(empty.empty());
}

// The refs are handed over as JSON text and come back unchanged as []. A source environment that
// was never set is stored as NULL, which the query shows as 1.
TEST_F(AnchorCommitRepoTest, BundleImportIsStoredWithItsRefsAsText) {
  SnapshotBundleImport b = SnapshotBundleImport::make("[]");
  b.bundle_path = "/tmp/x.bundle";
  EXPECT_EQ(
      on_db([b](db::Connection c) { return outcome(SnapshotBundleImportRepo::insert(c, b)); }),
      "ok");
  EXPECT_EQ(rows("SELECT bundle_path, imported_refs, source_environment_id IS NULL FROM "
                 "snapshot_bundle_imports"),
            std::vector<std::string>{"/tmp/x.bundle|[]|1"});
}

}  // namespace
}  // namespace zv
