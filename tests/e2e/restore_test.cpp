// Restores through the engine binary where the workspace or the tree is hostile: links and
// special files at tree paths, and trees crafted with names that stand for the repository folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace zv::e2e
