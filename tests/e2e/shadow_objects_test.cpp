// The objects the engine writes into its shadow repository, checked by the git program: an
// import of files the engine never saw leaves sound objects, and objects a bundle brought in a
// pack are not written a second time by a snapshot of the same files.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <memory>
#include <string>

#include "e2e/harness.hpp"

namespace zv::e2e {
namespace shadow_objects_e2e {

namespace fs = std::filesystem;

// One engine (foreign keys off) in its own workspace "<root>/<name>".
struct Engine {
  Engine(const fs::path& root, const std::string& name) : ws(root / name) {
    fs::create_directories(ws);
    process = std::make_unique<EngineProcess>(EngineProcess::in_workspace(ws, {"--remote"}));
  }
  fs::path shadow() const { return ws / ".ostrel" / "shadow"; }
  Json result(std::string_view method, const Json& params) {
    return expect_result(*process, method, params);
  }
  std::string snapshot() {
    return result("createSnapshot", {{"agent_run_id", "r1"}, {"thread_id", "t"}})["tree_hash"];
  }
  // Whether the object `id` lies loose in the shadow repository.
  bool loose(const std::string& id) const {
    return fs::exists(shadow() / "objects" / id.substr(0, 2) / id.substr(2));
  }
  void expect_strict_fsck() const {
    const CommandOutput fsck =
        run_program({"git", "--git-dir=" + shadow().string(), "fsck", "--full", "--strict"});
    EXPECT_TRUE(fsck.status.ok()) << fsck.out << fsck.err;
    EXPECT_EQ(fsck.err.find("error"), std::string::npos) << fsck.err;
  }

  fs::path ws;
  std::unique_ptr<EngineProcess> process;
};

TEST(ShadowObjectsE2eTest, AnImportOfNewFilesLeavesObjectsThatPassAStrictCheck) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) {
    dir.write_file(fmt::format("src/d{}/e{}/f{}.txt", i % 10, i % 3, i),
                   fmt::format("new file {}\n", i));
  }
  std::vector<std::string> tar = {"tar", "-czf", (dir.path() / "new.tar.gz").string(), "-C",
                                  (dir.path() / "src").string()};
  for (int i = 0; i < 10; ++i) tar.push_back(fmt::format("d{}", i));
  ASSERT_TRUE(run_program(tar).status.ok());
  dir.write_file("w/own.txt", "the user's own\n");
  Engine engine(dir.path(), "w");

  const Json imported =
      engine.result("importSnapshotArchive",
                    {{"archive_path", (dir.path() / "new.tar.gz").string()}, {"thread_id", "ti"}});
  const std::string tree = imported.value("tree_hash", "");
  ASSERT_FALSE(tree.empty()) << imported.dump();
  EXPECT_EQ(git(engine.shadow(), {"cat-file", "blob", tree + ":d7/e1/f217.txt"}), "new file 217");
  EXPECT_EQ(git(engine.shadow(), {"cat-file", "blob", tree + ":own.txt"}), "the user's own");
  engine.expect_strict_fsck();
}

TEST(ShadowObjectsE2eTest, ASnapshotOfABundlesFilesWritesNoneOfItsObjectsAgain) {
  TempDir dir;
  dir.write_file("a/one.txt", "from a: one\n");
  dir.write_file("a/sub/two.txt", "from a: two\n");
  Engine a(dir.path(), "a");
  const Json made = a.result("createSnapshot", {{"agent_run_id", "r1"}, {"thread_id", "t1"}});
  const std::string s = made["snapshot_id"], tree = made["tree_hash"];
  const std::string bundle = a.result("exportSnapshotBundle", {{"snapshot_id", s}})["bundle_path"];

  // Engine b has written objects of its own before the bundle arrives.
  dir.write_file("b/own.txt", "b's own\n");
  Engine b(dir.path(), "b");
  b.snapshot();
  b.result("addSnapshotBundle", {{"bundle_path", bundle}});
  fs::remove(b.ws / "own.txt");
  dir.write_file("b/one.txt", "from a: one\n");
  dir.write_file("b/sub/two.txt", "from a: two\n");
  EXPECT_EQ(b.snapshot(), tree);
  for (const std::string path : {"", "sub", "one.txt", "sub/two.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(b.loose(git(b.shadow(), {"rev-parse", tree + ":" + path})));
  }
  b.expect_strict_fsck();
}

}  // namespace shadow_objects_e2e
}  // namespace zv::e2e
