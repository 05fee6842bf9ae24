/*
 * Exercises export and import of snapshot bundles between two complete engines, with the git
 * command line and direct SQL as independent witnesses. Engine A takes snapshots and writes
 * bundles into its archives folder; engine B, or an empty bare repository, reads them. The tests
 * cover what a bundle contains, which references and rows an import leaves behind, and the exact
 * codes and texts of failures. Each test starts from fresh engines, so row counts and reference
 * lists can be compared whole.
 */
#include "domains/snapshot_bundles.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domain_fixture.hpp"
#include "shadow_git/shadow_fixture.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::git_in;
using testing::TempDir;
using testing::write_file;

using Engine = testing::DomainEngine;

// `dir` comes first because members are built in order and destroyed in reverse: the folder exists
// before the engines open files in it and outlives them.
class SnapshotBundlesTest : public ::testing::Test {
 protected:
  TempDir dir;
  Engine a{dir.path() / "a"};
  Engine b{dir.path() / "b"};
};

TEST_F(SnapshotBundlesTest, AFullBundleCarriesTheSnapshotIntoAnotherEngine) {
  write_file(a.ws / "f.txt", "one\n");
  const std::string s = a.snapshot("t1");
  const std::string tree = a.domain->get_tree_hash_for_snapshot(s).value();

  auto exported = a.domain->export_snapshot_bundle(s, false, std::nullopt);
  ASSERT_TRUE(exported) << exported.error().display();
  EXPECT_EQ(exported->bundle_path, (a.data / "archives" / (s + ".bundle")).string());
  EXPECT_EQ(exported->base_snapshot_id, std::nullopt);
  // The hash listed beside the reference is the tree's own, so the snapshot reference points
  // straight at a tree and not at a commit.
  EXPECT_EQ(git_in(a.shadow->path(), "bundle list-heads " + exported->bundle_path),
            tree + " refs/snapshots/t1/" + s + "\n");

  // B's object store is in use (and its pack list read) before the import.
  b.snapshot("t0");
  // The lookup has to fail here, or the successful one after the import would prove nothing.
  ASSERT_FALSE(b.manager->get_file_at_snapshot(tree, "f.txt"));
  auto imported = b.domain->add_snapshot_bundle(exported->bundle_path);
  ASSERT_TRUE(imported) << imported.error().display();
  // Each imported reference is a pair of name and hash, and the snapshot id is the last part of
  // the name.
  EXPECT_EQ(add_bundle_result_json(*imported),
            Json::parse(R"({"imported_refs":[["refs/snapshots/t1/)" + s + R"(",")" + tree +
                        R"("]],"snapshot_ids":[")" + s + R"("]})"));
  const std::string where = " FROM snapshots WHERE id = '" + s + "'";
  // SQL's quote() turns NULL into the word NULL; joined bare, one NULL column would make the whole
  // text NULL. The run "r1" that made the snapshot in A does not arrive with it, so agent_run_id
  // is NULL in B.
  EXPECT_EQ(b.value("SELECT quote(thread_id) || quote(git_ref) || quote(agent_run_id) || "
                    "quote(description) || tree_hash" +
                    where),
            "'t1''refs/snapshots/t1/" + s + "'NULLNULL" + tree);
  EXPECT_EQ(b.value("SELECT imported_refs || '|' || bundle_path || '|' || "
                    "quote(source_environment_id) FROM snapshot_bundle_imports"),
            R"([["refs/snapshots/t1/)" + s + R"(",")" + tree + R"("]]|)" + exported->bundle_path +
                "|NULL");
  // The long-lived object store sees the pack git just wrote.
  auto content = b.manager->get_file_at_snapshot(tree, "f.txt");
  ASSERT_TRUE(content) << content.error().display();
  EXPECT_EQ(*content, "one\n");

  // Importing again keeps the row (and its time) and records one more import.
  const std::string created = b.value("SELECT created_at" + where);
  ASSERT_TRUE(b.domain->add_snapshot_bundle(exported->bundle_path));
  EXPECT_EQ(b.value("SELECT created_at" + where), created);
  EXPECT_EQ(b.value("SELECT count(*) FROM snapshot_bundle_imports"), "2");
}

// Exports one snapshot three ways and looks for two blobs in each bundle: one from a file that the
// base already had, one from a file added after it.
TEST_F(SnapshotBundlesTest, OnlyIncrementalWithABaseLeavesTheBasesObjectsOut) {
  write_file(a.ws / "shared.txt", "shared\n");
  const std::string base = a.snapshot("t1");
  write_file(a.ws / "new.txt", "new\n");
  const std::string s = a.snapshot("t1");
  // The hash is 40 hex digits; the cut drops the newline that git prints after it.
  const std::string shared_blob = git_in(a.ws, "hash-object shared.txt").substr(0, 40);
  const std::string new_blob = git_in(a.ws, "hash-object new.txt").substr(0, 40);

  struct Case {
    bool incremental;
    std::optional<std::string> base;
    bool has_shared_blob;
  };
  // The shared blob may be missing only when the flag and a base are both given. A base without
  // the flag, or the flag without a base, still yields a full bundle.
  const Case cases[] = {{true, base, false}, {false, base, true}, {true, std::nullopt, true}};
  for (const auto& c : cases) {
    auto exported = a.domain->export_snapshot_bundle(s, c.incremental, c.base);
    ASSERT_TRUE(exported) << exported.error().display();
    // The base is reported back as given, even in the second case where it did not shrink the
    // bundle.
    EXPECT_EQ(exported->base_snapshot_id, c.base);
    // A new repository for each case holds only what its bundle brings, so an object left by an
    // earlier case cannot hide a missing one.
    TempDir empty;
    git_in(empty.path(), "init -q --bare .");
    git_in(empty.path(), "bundle unbundle " + exported->bundle_path);
    int status = 0;
    // cat-file -e prints no content and exits with 0 when the object exists, so the status alone
    // answers the question.
    testing::run("git -C " + empty.path().string() + " cat-file -e " + new_blob, &status);
    EXPECT_EQ(status, 0);
    testing::run("git -C " + empty.path().string() + " cat-file -e " + shared_blob, &status);
    EXPECT_EQ(status == 0, c.has_shared_blob) << c.incremental << c.base.has_value();
  }
}

TEST_F(SnapshotBundlesTest, ExportFailuresNameTheSnapshot) {
  // These rows are written by SQL and have no objects behind them. The "../x" row gets a git_ref
  // so that a missing reference cannot be the reason its export fails.
  ASSERT_TRUE(a.db->call([](db::Connection& c) {
    return c.exec_batch(
        "INSERT INTO snapshots (id, tree_hash, created_at) VALUES "
        "('noref', 'abc', '2024-01-01T00:00:00+00:00'), "
        "('../x', 'abc', '2024-01-01T00:00:00+00:00');"
        "UPDATE snapshots SET git_ref = 'refs/snapshots/t/x' WHERE id = '../x';");
  }));
  const std::string s = a.snapshot("t1");
  struct Case {
    std::string id;
    std::optional<std::string> base;
    int code;
    std::string text;
  };
  // A missing reference is reported in the same words for the base as for the snapshot itself. A
  // snapshot given as its own base leaves git nothing to pack, and git's message, newline
  // included, becomes part of the error.
  const Case cases[] = {
      {"missing", std::nullopt, -32030, "Snapshot not found: missing"},
      {"noref", std::nullopt, -32030, "Snapshot not found: No git ref for snapshot: noref"},
      {s, "noref", -32030, "Snapshot not found: No git ref for snapshot: noref"},
      {"../x", std::nullopt, -32600,
       "Invalid operation: Snapshot id cannot be used as a file name: ../x"},
      {s, s, -32600,
       "Invalid operation: git bundle create failed: fatal: Refusing to create empty bundle.\n"},
  };
  for (const auto& c : cases) {
    auto exported = a.domain->export_snapshot_bundle(c.id, true, c.base);
    ASSERT_FALSE(exported) << c.id;
    EXPECT_EQ(exported.error().code(), c.code) << c.id;
    EXPECT_EQ(exported.error().display(), c.text) << c.id;
  }
  EXPECT_FALSE(fs::exists(a.data / "archives" / "noref.bundle"));
  // Used as a file name, "../x" would climb out of the archives folder: archives/../x.bundle is
  // x.bundle in the data directory.
  EXPECT_FALSE(fs::exists(a.data / "x.bundle"));
}

// The three names differ in shape: refs/snapshots/t5 has no part for an id, refs/snapshots/t9/s9/x
// has a part too many, and refs/threads/t9 lies outside the snapshots. Just the second makes a
// row, with thread t9 and id s9, and its git_ref keeps the full name.
TEST_F(SnapshotBundlesTest, EveryReferenceIsKeptButOnlySnapshotNamesMakeRows) {
  write_file(a.ws / "f.txt", "f");
  const std::string s = a.snapshot("t1");
  const std::string tree = a.domain->get_tree_hash_for_snapshot(s).value();
  for (const char* name : {"refs/snapshots/t5", "refs/snapshots/t9/s9/x", "refs/threads/t9"})
    git_in(a.shadow->path(), std::string("update-ref ") + name + " " + tree);
  const fs::path bundle = dir.path() / "mixed.bundle";
  git_in(a.shadow->path(), "bundle create " + bundle.string() +
                               " refs/snapshots/t5 refs/snapshots/t9/s9/x refs/threads/t9");

  auto imported = b.domain->add_snapshot_bundle(bundle.string());
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(imported->imported_refs.size(), 3u);
  EXPECT_EQ(imported->snapshot_ids, std::vector<std::string>{"s9"});
  // B took no snapshot of its own, so this list, which git sorts by name, is exactly what the
  // import brought.
  EXPECT_EQ(git_in(b.shadow->path(), "for-each-ref --format='%(refname)'"),
            "refs/snapshots/t5\nrefs/snapshots/t9/s9/x\nrefs/threads/t9\n");
  EXPECT_EQ(b.value("SELECT thread_id || ' ' || git_ref FROM snapshots WHERE id = 's9'"),
            "t9 refs/snapshots/t9/s9/x");
}

TEST_F(SnapshotBundlesTest, TheBundlePathIsCheckedWhereGitReadsIt) {
  write_file(a.ws / "f.txt", "f");
  const std::string s = a.snapshot("t1");
  const std::string bundle = a.domain->export_snapshot_bundle(s, false, std::nullopt)->bundle_path;

  auto missing = b.domain->add_snapshot_bundle("/nonexistent/x.bundle");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), -32060);
  EXPECT_EQ(missing.error().display(), "File not found: /nonexistent/x.bundle");
  // The failed import leaves no record.
  EXPECT_EQ(b.value("SELECT count(*) FROM snapshot_bundle_imports"), "0");

  // A relative path is the engine's working directory's, for git as for the check; the row
  // keeps it as given.
  const fs::path before = fs::current_path();
  fs::current_path(fs::path(bundle).parent_path());
  auto relative = b.domain->add_snapshot_bundle(s + ".bundle");
  // The working directory belongs to the whole process, so it is put back before the ASSERT, which
  // would leave the test at once on failure.
  fs::current_path(before);
  ASSERT_TRUE(relative) << relative.error().display();
  EXPECT_EQ(relative->snapshot_ids, std::vector<std::string>{s});
  EXPECT_EQ(b.value("SELECT bundle_path FROM snapshot_bundle_imports"), s + ".bundle");
}

}  // namespace
}  // namespace zv
