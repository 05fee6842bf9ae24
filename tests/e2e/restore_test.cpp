// Restores through the engine binary where the workspace or the tree is hostile: links and
// special files at tree paths, and trees crafted with names that stand for the repository folder;
// and restores in an engine started after the snapshots, which write only what differs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

class RestoreE2eTest : public ::testing::Test {
 protected:
  RestoreE2eTest() {
    fs::create_directories(ws());
    dir.write_file("ws/x.txt", "x");
    dir.write_file("ws/y.txt", "y");
    dir.write_file("ws/p.txt", "p");
    dir.write_file("ws/d/f.txt", "f");
    engine.emplace(EngineProcess::in_workspace(ws(), {"--remote"}));
  }
  fs::path ws() const { return dir.path() / "ws"; }
  fs::path shadow() const { return ws() / ".ostrel" / "shadow"; }

  Json restore(const std::string& tree) {
    return engine->request("restore_snapshot",
                           {{"tree_hash", tree}, {"context", {{"agent_run_id", "run-1"}}}});
  }
  std::string snapshot() {
    const Json r = engine->request("createSnapshot", {{"agent_run_id", "run-1"}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"].value("tree_hash", "") : "";
  }
  // Writes an object with `git hash-object --literally`, so that names git itself would refuse
  // can stand in a tree; returns its id.
  std::string hash_object(const std::string& type, const std::string& body) {
    const CommandOutput out = run_program({"git", "--git-dir=" + shadow().string(), "hash-object",
                                           "-t", type, "--literally", "-w", "--stdin"},
                                          {}, body);
    EXPECT_TRUE(out.status.ok()) << out.err;
    return out.out.substr(0, 40);
  }
  static std::string entry(const std::string& mode, const std::string& name,
                           const std::string& hex) {
    std::string raw;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return mode + " " + name + '\0' + raw;
  }

  // Stops the engine and starts another on the same workspace and data directory.
  void restart_engine() {
    engine->close_stdin();
    EXPECT_TRUE(engine->wait_exit().ok());
    engine.reset();
    engine.emplace(EngineProcess::in_workspace(ws(), {"--remote"}));
  }
  // Inode and modification time of every workspace file, the data directory left out.
  std::map<std::string, std::pair<ino_t, std::int64_t>> identities() const {
    std::map<std::string, std::pair<ino_t, std::int64_t>> out;
    for (auto it = fs::recursive_directory_iterator(ws()); it != fs::end(it); ++it) {
      if (it->path().filename() == ".ostrel") {
        it.disable_recursion_pending();
        continue;
      }
      struct stat st {};
      if (it->is_regular_file() && ::lstat(it->path().c_str(), &st) == 0) {
        out[fs::relative(it->path(), ws()).string()] = {
            st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
      }
    }
    return out;
  }
  // Whether the workspace holds exactly the files of `tree`, byte for byte (texts without a
  // final newline, which the harness's git() drops).
  void expect_workspace_is(const std::string& tree) {
    const auto files = identities();
    std::vector<std::string> in_tree =
        split_lines(git(shadow(), {"ls-tree", "-r", "--name-only", tree}));
    std::vector<std::string> on_disk;
    for (const auto& [path, id] : files) on_disk.push_back(path);
    std::sort(in_tree.begin(), in_tree.end());
    EXPECT_EQ(on_disk, in_tree);
    for (const auto& path : in_tree) {
      EXPECT_EQ(read_bytes(ws() / path), git(shadow(), {"cat-file", "blob", tree + ":" + path}))
          << path;
    }
  }

  TempDir dir;
  std::optional<EngineProcess> engine;
};

TEST_F(RestoreE2eTest, LinksAndFifosAtTreePathsAreReplacedAndTheEngineKeepsAnswering) {
  const std::string tree = snapshot();
  dir.write_file("outside/target.txt", "outside file");
  dir.write_file("outside/dir/f.txt", "outside folder");
  fs::remove(ws() / "x.txt");
  fs::create_symlink(dir.path() / "outside/target.txt", ws() / "x.txt");
  fs::remove_all(ws() / "d");
  fs::create_directory_symlink(dir.path() / "outside/dir", ws() / "d");
  fs::remove(ws() / "p.txt");
  ASSERT_EQ(::mkfifo((ws() / "p.txt").c_str(), 0644), 0);
  dir.write_file("ws/y.txt", "edited");

  const Json r = restore(tree);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["current_snapshot"], tree);
  for (const char* path : {"x.txt", "y.txt", "p.txt", "d/f.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ws() / path))) << path;
  }
  EXPECT_FALSE(fs::is_symlink(ws() / "d"));
  EXPECT_EQ(read_bytes(ws() / "x.txt") + read_bytes(ws() / "y.txt") + read_bytes(ws() / "p.txt") +
                read_bytes(ws() / "d/f.txt"),
            "xypf");
  EXPECT_EQ(read_bytes(dir.path() / "outside/target.txt"), "outside file");
  EXPECT_EQ(read_bytes(dir.path() / "outside/dir/f.txt"), "outside folder");
  EXPECT_TRUE(engine->request("fs_exists", {{"path", "x.txt"}}).contains("result"));
}

TEST_F(RestoreE2eTest, TreesNamingTheRepositoryFolderInAnyFormAreRefusedWhole) {
  snapshot();  // the shadow repository and the run's rows exist from here on
  const std::string config = hash_object("blob", "[core]\n\tfsmonitor = touch planted\n");
  const std::string plain = hash_object("blob", "plain");
  const std::string holder = hash_object("tree", entry("100644", "config", config));

  struct Case {
    std::string tree;
    std::string path;
  };
  std::vector<Case> cases;
  for (const std::string name : {".GIT", ".Git", ".git.", ".git ", ".git:x", "GIT~1", "git~1."}) {
    cases.push_back(
        {hash_object("tree", entry("100644", "a.txt", plain) + entry("40000", name, holder)),
         name + "/config"});
  }
  const std::string alias = hash_object("tree", entry("40000", ".gIt", holder));
  cases.push_back(
      {hash_object("tree", entry("100644", "a.txt", plain) + entry("40000", "sub", alias)),
       "sub/.gIt/config"});

  for (const auto& c : cases) {
    const Json r = restore(c.tree);
    ASSERT_TRUE(r.contains("error")) << c.path << " " << r.dump();
    EXPECT_EQ(r["error"].value("message", ""),
              "Invalid operation: Invalid path in tree: " + c.path);
    EXPECT_FALSE(fs::exists(ws() / "a.txt")) << c.path;
    EXPECT_EQ(read_bytes(ws() / "y.txt"), "y") << c.path;
  }
  for (const auto& e : fs::directory_iterator(ws())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "x.txt" || name == "y.txt" || name == "p.txt" || name == "d" ||
                name == ".ostrel")
        << name;
  }
  sqlite(ws() / ".ostrel" / "zevirodev.db", agent_run_sql("R"));
  const Json w = engine->request(
      "fs_write", {{"path", "new.txt"}, {"content", "n"}, {"context", {{"agent_run_id", "R"}}}});
  EXPECT_TRUE(w.contains("result")) << w.dump();
}

// An IDE starts the engine anew each session: there, as in the engine that took the snapshot,
// a restore or checkout leaves every file that holds the tree's bytes as it stands (inode and
// stamps), whatever its mode, and gives new files only to those that differ.
TEST_F(RestoreE2eTest, AnEngineStartedAfterTheSnapshotWritesOnlyTheFilesThatDiffer) {
  for (int i = 0; i < 30; ++i) {
    dir.write_file("ws/keep/k" + std::to_string(i) + ".txt", "kept " + std::to_string(i));
  }
  dir.write_file("ws/same_size.txt", "aaaa");
  dir.write_file("ws/other_size.txt", "short");
  dir.write_file("ws/tool.sh", "#!/bin/sh");
  const Json made = expect_result(*engine, "createSnapshot", {{"agent_run_id", "run-1"}});
  const std::string tree = made.value("tree_hash", "");
  const std::string snapshot_id = made.value("snapshot_id", "");

  struct Case {
    std::string method;
    std::function<std::string()> restore;  // the tree the engine answers
  };
  const std::vector<Case> cases = {
      {"restore_snapshot", [&] { return restore(tree)["result"].value("current_snapshot", ""); }},
      {"checkoutSnapshot",
       [&] {
         const Json r =
             expect_result(*engine, "checkoutSnapshot",
                           {{"snapshot_id", snapshot_id}, {"strategy", {{"type", "revert"}}}});
         return r.value("restored_tree_hash", "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    dir.write_file("ws/same_size.txt", "bbbb");
    dir.write_file("ws/other_size.txt", "a longer text");
    ASSERT_EQ(::chmod((ws() / "tool.sh").c_str(), 0755), 0);
    fs::remove(ws() / "keep/k0.txt");
    dir.write_file("ws/keep/added.txt", "added");
    restart_engine();

    const auto before = identities();
    EXPECT_EQ(c.restore(), tree);
    const auto after = identities();
    std::set<std::string> rewritten;
    for (const auto& [path, id] : after) {
      if (!before.contains(path) || before.at(path) != id) rewritten.insert(path);
    }
    EXPECT_EQ(rewritten, (std::set<std::string>{"keep/k0.txt", "other_size.txt", "same_size.txt"}));
    EXPECT_FALSE(after.contains("keep/added.txt"));
    expect_workspace_is(tree);
    struct stat st {};
    ASSERT_EQ(::stat((ws() / "tool.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(expect_result(*engine, "createSnapshot", {{"agent_run_id", "run-1"}})
                  .value("tree_hash", ""),
              tree);
    ASSERT_EQ(::chmod((ws() / "tool.sh").c_str(), 0644), 0);
  }
}

// The engine keeps its stat cache in the data directory at a clean stop (mode 0600); a start
// that finds that file unreadable ignores it, answers as usual and leaves a good one at its stop.
TEST_F(RestoreE2eTest, TheStatCacheIsKeptInTheDataDirectoryAndABadOneIsReplaced) {
  const fs::path file = ws() / ".ostrel" / "stat-cache";
  const auto expect_saved = [&] {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_bytes(file).substr(0, 8), std::string("ZVSTATC\n"));
  };
  dir.write_file("ws/a.txt", "alpha");
  const std::string tree = snapshot();
  restart_engine();
  expect_saved();

  for (const std::string bad : {std::string("not a cache"), read_bytes(file).substr(0, 30)}) {
    dir.write_file("ws/.ostrel/stat-cache", bad);
    restart_engine();
    dir.write_file("ws/a.txt", "ALPHA");
    EXPECT_EQ(restore(tree)["result"].value("current_snapshot", ""), tree);
    expect_workspace_is(tree);
    restart_engine();
    expect_saved();
  }
}

}  // namespace
}  // namespace zv::e2e
