// Snapshot bundles through the real engine binary: one engine exports, another imports, and the
// real git and sqlite3 programs check what they wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "e2e/harness.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

// One engine with foreign keys off (--remote) in its own workspace "<root>/<name>".
struct Side {
  // The directory has to exist before the engine starts in it. Members are destroyed in reverse
  // order, so the engine object goes before the path it was started with.
  Side(const fs::path& root, const std::string& name) : ws(root / name) {
    fs::create_directories(ws);
    engine = std::make_unique<EngineProcess>(EngineProcess::in_workspace(ws, {"--remote"}));
  }
  // The data directory by its real path, as the engine reports what it writes there.
  fs::path data() const { return ws / ".ostrel"; }
  fs::path shadow() const { return ws / ".ostrel" / "shadow"; }
  fs::path db() const { return ws / ".ostrel" / "zevirodev.db"; }

  Json result(std::string_view method, const Json& params) {
    return expect_result(*engine, method, params);
  }
  Json error(std::string_view method, const Json& params) {
    return expect_error(*engine, method, params);
  }
  // The run id is fixed to r1; only the thread varies, and it becomes part of the ref name: thread
  // t1 gives refs/snapshots/t1/<snapshot id>.
  Json snapshot(const std::string& thread) {
    return result("createSnapshot", {{"agent_run_id", "r1"}, {"thread_id", thread}});
  }

  fs::path ws;
  std::unique_ptr<EngineProcess> engine;
};

class SnapshotBundleE2eTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after dir because it is built from dir.path(), and so that its engine is destroyed
  // before the temporary directory.
  Side a{dir.path(), "a"};
};

TEST_F(SnapshotBundleE2eTest, AnExportedSnapshotIsReadableInTheImportingEngine) {
  dir.write_file("a/f.txt", "from a\n");
  const Json made = a.snapshot("t1");
  const std::string s = made["snapshot_id"], tree = made["tree_hash"];

  // Uses request rather than result so that the dumped text of the whole result can be compared,
  // including the explicit null for the base snapshot.
  const Json response = a.engine->request("exportSnapshotBundle", {{"snapshot_id", s}});
  const std::string bundle = (a.data() / "archives" / (s + ".bundle")).string();
  EXPECT_EQ(response["result"].dump(),
            R"({"base_snapshot_id":null,"bundle_path":")" + bundle + R"("})");
  // The ref points straight at the tree hash, so the head listed for the bundle is the tree
  // itself.
  EXPECT_EQ(git(a.shadow(), {"bundle", "list-heads", bundle}), tree + " refs/snapshots/t1/" + s);

  Side b(dir.path(), "b");
  const Json imported = b.result("addSnapshotBundle", {{"bundle_path", bundle}});
  EXPECT_EQ(imported, Json({{"imported_refs", Json::array({{"refs/snapshots/t1/" + s, tree}})},
                            {"snapshot_ids", {s}}}));
  // quote() turns SQL NULL into the text NULL, which tells it apart from an empty string. The run
  // id r1 given at creation does not reach the importing side.
  EXPECT_EQ(sqlite(b.db(),
                   "SELECT thread_id, git_ref, quote(agent_run_id), quote(description) "
                   "FROM snapshots WHERE id = '" +
                       s + "'"),
            "t1|refs/snapshots/t1/" + s + "|NULL|NULL");
  EXPECT_EQ(sqlite(b.db(), "SELECT imported_refs FROM snapshot_bundle_imports"),
            R"([["refs/snapshots/t1/)" + s + R"(",")" + tree + R"("]])");
  // Reading the content through b shows that the objects were imported, not just the rows and the
  // ref.
  EXPECT_EQ(b.result("get_file_at_snapshot", {{"tree_hash", tree}, {"file_path", "f.txt"}})
                .value("content", ""),
            "from a\n");
}

TEST_F(SnapshotBundleE2eTest, FailuresLeaveNoFileAndNoRow) {
  const Json written = a.result(
      "fs_write", {{"path", "w.txt"}, {"content", "w"}, {"context", {{"agent_run_id", "r1"}}}});
  ASSERT_FALSE(written.is_null());
  // The file write leaves a snapshot row without a git ref, which is the input the export must
  // refuse.
  const std::string file_op_snapshot =
      sqlite(a.db(), "SELECT id FROM snapshots WHERE git_ref IS NULL LIMIT 1");
  // With an empty id the checks below would no longer be about an existing row.
  ASSERT_FALSE(file_op_snapshot.empty());
  const Json no_ref = a.error("exportSnapshotBundle", {{"snapshot_id", file_op_snapshot}});
  EXPECT_EQ(
      no_ref,
      Json({{"code", -32030},
            {"message", "Snapshot not found: No git ref for snapshot: " + file_op_snapshot}}));
  EXPECT_FALSE(fs::exists(a.data() / "archives" / (file_op_snapshot + ".bundle")));

  const Json missing = a.error("addSnapshotBundle", {{"bundle_path", "/nonexistent/x.bundle"}});
  EXPECT_EQ(missing,
            Json({{"code", -32060}, {"message", "File not found: /nonexistent/x.bundle"}}));
  EXPECT_EQ(sqlite(a.db(), "SELECT count(*) FROM snapshot_bundle_imports"), "0");

  // An empty array is read as a positional parameter list, hence the complaint about length 0
  // instead of a missing field name.
  const Json bad_params = a.error("addSnapshotBundle", Json::array());
  EXPECT_EQ(bad_params.value("message", ""),
            "JSON error: invalid length 0, expected struct AddBundleParams with 1 element");
}

TEST_F(SnapshotBundleE2eTest, ARelativePathIsTheEnginesOwnAndIsStoredAsGiven) {
  dir.write_file("a/f.txt", "f");
  const std::string s = a.snapshot("t1")["snapshot_id"];
  const std::string bundle = a.result("exportSnapshotBundle", {{"snapshot_id", s}})["bundle_path"];
  // Engine b runs in the directory that holds the bundle.
  fs::create_directories(dir.path() / "b");
  // Side would start the engine in its workspace; here the working directory, workspace and data
  // directory must all differ, so that the bare file name can only be found through the working
  // directory.
  EngineProcess b(EngineProcess::in_workspace(
      fs::path(bundle).parent_path(), {"--remote", "--workspace", (dir.path() / "b").string(),
                                       "--data-dir", (dir.path() / "b-data").string()}));
  const Json imported = b.request("addSnapshotBundle", {{"bundle_path", s + ".bundle"}});
  ASSERT_TRUE(imported.contains("result")) << imported.dump();
  EXPECT_EQ(imported["result"]["snapshot_ids"], Json({s}));
  // With --data-dir the database sits directly in the given directory, with no .ostrel level. The
  // stored path stays the bare name, not its absolute form.
  EXPECT_EQ(sqlite(dir.path() / "b-data" / "zevirodev.db",
                   "SELECT bundle_path FROM snapshot_bundle_imports"),
            s + ".bundle");
}

}  // namespace
}  // namespace zv::e2e
