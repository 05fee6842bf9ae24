// createSnapshot through the real engine binary: trees, references and rows checked with the
// real git and sqlite3 programs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/harness.hpp"
#include "support/empty_tree.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

using testing_support::kEmptyTree;

// Runs createSnapshot in a real engine process over a temporary workspace and compares the replies
// with what git and sqlite3 read on disk. A typical test lays out files under ws/, calls start(),
// sends params through create(), then inspects the shadow repository or the database under
// ws/.ostrel. create() dereferences the optional engine, so start() has to come first.
class SnapshotE2eTest : public ::testing::Test {
 protected:
  fs::path ws() const { return dir.path() / "ws"; }
  fs::path shadow() const { return ws() / ".ostrel" / "shadow"; }
  fs::path db() const { return ws() / ".ostrel" / "zevirodev.db"; }

  // emplace destroys an engine already held before it builds the new one, so a second call
  // restarts on the same workspace. The default --remote lets tests name runs that have no
  // agent_runs row; with start({}) an unknown run is refused.
  EngineProcess& start(std::vector<std::string> extra = {"--remote"}) {
    fs::create_directories(ws());
    engine.emplace(EngineProcess::in_workspace(ws(), std::move(extra)));
    return *engine;
  }
  Json create(const Json& params) { return engine->request("createSnapshot", params); }

  TempDir dir;
  std::optional<EngineProcess> engine;
};

TEST_F(SnapshotE2eTest, EmptyWorkspaceGivesTheEmptyTreeUnderTheRunsName) {
  start();
  const Json response = create({{"agent_run_id", "r1"}});
  ASSERT_TRUE(response.contains("result")) << response.dump();
  const Json& result = response["result"];
  const std::string id = result["snapshot_id"];
  EXPECT_TRUE(full_match(id, kUuid)) << id;
  // The engine's own .ostrel directory lies inside the workspace, yet the tree is empty, so
  // snapshots leave it out. With no thread known for the run, the run id takes the thread's place
  // in the reference name.
  EXPECT_EQ(result, Json({{"ref_name", "refs/snapshots/r1/" + id},
                          {"snapshot_id", id},
                          {"tree_hash", kEmptyTree}}));
  // The keys come out in byte order.
  EXPECT_LT(response.dump().find("ref_name"), response.dump().find("snapshot_id"));
  EXPECT_EQ(git(shadow(), {"rev-parse", "--is-bare-repository"}), "true");
  // The reference points straight at a tree, with no commit between. Comparing the whole output
  // also proves that it is the only one.
  EXPECT_EQ(git(shadow(), {"for-each-ref", "--format=%(objecttype) %(refname)"}),
            "tree refs/snapshots/r1/" + id);
}

TEST_F(SnapshotE2eTest, TreesHoldRegularFilesOnlyAsPlainBlobs) {
  fs::create_directories(ws());
  dir.write_file("ws/a.txt", "hello\n");
  ::chmod((ws() / "a.txt").c_str(), 0755);
  start();
  const Json first = create({{"agent_run_id", "r1"}})["result"];
  // A tree id covers names, modes and blob ids, so this value holds only if a.txt is stored as
  // 100644 despite its 0755 on disk.
  EXPECT_EQ(first["tree_hash"], "2e81171448eb9f2ee3821e3d447aa6b2fe3ddba1");
  EXPECT_EQ(git(shadow(), {"ls-tree", first["tree_hash"]}),
            "100644 blob ce013625030ba8dba906f756967f9e9ca394464a\ta.txt");
  const Json second = create({{"agent_run_id", "r1"}})["result"];
  EXPECT_EQ(second["tree_hash"], first["tree_hash"]);
  EXPECT_NE(second["snapshot_id"], first["snapshot_id"]);

  fs::remove(ws() / "a.txt");
  dir.write_file("ws/src/m.c", "m");
  dir.write_file("ws/bin/tool", "t");
  ::chmod((ws() / "bin/tool").c_str(), 0755);
  dir.write_file("ws/docs/x/y.md", "y");
  fs::create_directory_symlink("src", ws() / "cache");
  fs::create_symlink("src/m.c", ws() / "l.c");
  fs::create_directories(ws() / "empty");
  dir.write_file("ws/web/node_modules/p.js", "p");
  dir.write_file("ws/build/target/t.o", "o");
  dir.write_file("ws/.DS_Store", "d");
  dir.write_file("ws/TARGET.md", "T");
  dir.write_file("ws/.git/HEAD", "ref: refs/heads/main\n");
  ASSERT_EQ(::mkfifo((ws() / "q").c_str(), 0644), 0);  // no writer: must not hang the engine
  const std::string tree = create({{"agent_run_id", "r1"}})["result"]["tree_hash"];
  // The links, the FIFO, the empty directory, node_modules, target, .DS_Store and .git are left
  // out, while TARGET.md is kept. Git lists paths in byte order, which puts the capital T first.
  EXPECT_EQ(git(shadow(), {"ls-tree", "-r", "--name-only", tree}),
            "TARGET.md\nbin/tool\ndocs/x/y.md\nsrc/m.c");
  EXPECT_EQ(git(shadow(), {"ls-tree", "-r", "-t", tree}).find("100755"), std::string::npos);
}

TEST_F(SnapshotE2eTest, ParamsThatDoNotReadChangeNothing) {
  start();
  struct Case {
    Json params;
    std::string message;
  };
  // The params have four positions, so one element is too few and five are too many. An empty
  // object has the right type and fails only at the required field.
  const Case cases[] = {
      {Json::array({"r1"}),
       "JSON error: invalid length 1, expected struct CreateSnapshotParams with 4 elements"},
      {Json::array({"r1", nullptr, nullptr, nullptr, nullptr}),
       "JSON error: invalid length 5, expected fewer elements in array"},
      {Json(), "JSON error: invalid type: null, expected struct CreateSnapshotParams"},
      {Json::object(), "JSON error: missing field `agent_run_id`"},
  };
  for (const auto& c : cases) {
    const Json response = create(c.params);
    EXPECT_EQ(response["error"], Json({{"code", -32700}, {"message", c.message}}))
        << c.params.dump();
  }
  EXPECT_EQ(git(shadow(), {"for-each-ref"}), "");

  const Json by_position = create(Json::array({"r2", nullptr, nullptr, nullptr}));
  EXPECT_EQ(std::string(by_position["result"]["ref_name"]).rfind("refs/snapshots/r2/", 0), 0u)
      << by_position.dump();
}

TEST_F(SnapshotE2eTest, AnEmptyThreadFailsAtTheReference) {
  start();
  // An empty thread_id counts as given and is not replaced by the run id, so the reference name
  // gets an empty component between two slashes.
  const Json response = create({{"agent_run_id", "r1"}, {"thread_id", ""}});
  EXPECT_EQ(response["error"]["code"], -32600);
  EXPECT_EQ(std::string(response["error"]["message"])
                .rfind("Invalid operation: Failed to create ref 'refs/snapshots//", 0),
            0u)
      << response.dump();
  EXPECT_EQ(git(shadow(), {"for-each-ref"}), "");
}

TEST_F(SnapshotE2eTest, RowsFollowTheRunsThreadAndForeignKeys) {
  start({});
  engine->request("no_such_method");  // any answer means the schema is in place
  sqlite(db(),
         "INSERT INTO objectives (id, description, created_at, updated_at) VALUES "
         "('O', 'o', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
         "INSERT INTO threads (id, objective_id, name, created_at, updated_at) VALUES "
         "('TH', 'O', 'n', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
         "INSERT INTO agent_runs (id, thread_id, agent_name, started_at) VALUES "
         "('R', 'TH', 'a', '2024-01-01T00:00:00+00:00');");
  const Json made = create({{"agent_run_id", "R"}})["result"];
  const std::string id = made["snapshot_id"];
  // No thread_id was sent: TH comes from the row of run R.
  EXPECT_EQ(made["ref_name"], "refs/snapshots/TH/" + id);
  // quote() tells an empty string, shown as '', from NULL: the description is stored empty, the
  // absent tags as NULL.
  EXPECT_EQ(sqlite(db(),
                   "SELECT thread_id,git_ref,quote(description),quote(tags),snapshot_type "
                   "FROM snapshots"),
            "TH|refs/snapshots/TH/" + id + "|''|NULL|execution");
  const std::string tagged =
      create({{"agent_run_id", "R"}, {"tags", {"a", "b"}}})["result"]["snapshot_id"];
  EXPECT_EQ(sqlite(db(), "SELECT tags FROM snapshots WHERE id = '" + tagged + "'"), R"(["a","b"])");

  const Json ghost = create({{"agent_run_id", "ghost"}});
  EXPECT_EQ(ghost["error"]["code"], -32002);
  EXPECT_NE(std::string(ghost["error"]["message"])
                .find("Execute returned results - did you mean to call query?"),
            std::string::npos)
      << ghost.dump();
  // The reference stays when the row is refused, so a failed request can leave a reference without
  // a row.
  EXPECT_EQ(split_lines(git(shadow(), {"for-each-ref", "refs/snapshots/ghost/"})).size(), 1u);
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM snapshots WHERE agent_run_id = 'ghost'"), "0");
}

TEST_F(SnapshotE2eTest, ReferencesSurviveARestart) {
  start();
  dir.write_file("ws/f.txt", "f");
  const std::string ref = create({{"agent_run_id", "r1"}})["result"]["ref_name"];
  // Closing stdin makes the engine exit. Waiting for that matters because a data directory admits
  // one engine at a time.
  engine->close_stdin();
  ASSERT_TRUE(engine->wait_exit().ok());
  start();
  create({{"agent_run_id", "r1"}});
  EXPECT_NE(git(shadow(), {"for-each-ref", "--format=%(refname)"}).find(ref), std::string::npos);
  EXPECT_TRUE(
      run_program({"git", "--git-dir=" + shadow().string(), "fsck", "--no-dangling"}).status.ok());
}

TEST_F(SnapshotE2eTest, AShadowDirectoryThatIsNoRepositoryStopsStartUp) {
  fs::create_directories(shadow());
  // An empty HEAD names no branch or commit, so git does not accept the existing directory as a
  // repository.
  dir.write_file("ws/.ostrel/shadow/HEAD", "");
  const CommandOutput run =
      run_engine({"-w", ws().string(), "--environment-id", "env-1", "--remote"}, dir.path());
  EXPECT_TRUE(run.status.ok(1));
  EXPECT_EQ(run.out, "");
  bool has_error_line = false;
  for (const auto& line : split_lines(run.err)) has_error_line |= line.rfind("Error: ", 0) == 0;
  EXPECT_TRUE(has_error_line) << run.err;
}

// The peak resident memory of a running process (VmHWM), in bytes; 0 when it cannot be read.
std::uint64_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    // Dropping the six characters of the label leaves the number, and >> skips the blanks before
    // it: "VmHWM:  2048 kB" gives 2048 * 1024 = 2097152.
    std::istringstream fields(line.substr(6));
    std::uint64_t kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  return 0;
}

TEST_F(SnapshotE2eTest, AOneGibFileSnapshotsInBoundedMemoryUnderGitsBlobId) {
  // Real bytes on disk, not a hole: a pseudo-random block repeated, each copy numbered.
  constexpr std::size_t kBlock = 4099;
  constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
  fs::create_directories(ws());
  {
    std::string block(kBlock, '\0');
    std::uint32_t seed = 24;
    for (char& c : block) {
      seed = seed * 1103515245 + 12345;
      // The low bits of this kind of generator repeat after short periods, so the byte is taken
      // from bits 16 to 23.
      c = static_cast<char>(seed >> 16);
    }
    std::ofstream out(ws() / "huge.bin", std::ios::binary);
    // 1 GiB is not a multiple of 4099: 261952 whole copies make 1073741248 bytes, and the last
    // write is cut to the remaining 576.
    for (std::uint64_t written = 0, copy = 0; written < kSize; written += kBlock, ++copy) {
      const std::string number = std::to_string(copy);
      block.replace(0, number.size(), number);
      out.write(block.data(),
                static_cast<std::streamsize>(std::min<std::uint64_t>(kBlock, kSize - written)));
    }
  }
  ASSERT_EQ(fs::file_size(ws() / "huge.bin"), kSize);
  dir.write_file("ws/small.txt", "small\n");
  start();
  // A request of its own with a wait long enough to read and store a GiB on a slow machine.
  engine->send(
      R"({"jsonrpc":"2.0","method":"createSnapshot","params":{"agent_run_id":"r1"},"id":1})");
  const auto line = engine->read_line(std::chrono::minutes(10));
  ASSERT_TRUE(line) << engine->stderr_text();
  const Json answer = Json::parse(*line);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  // Has to be read while the engine still runs, since its /proc entry goes with it. VmHWM is a
  // high-water mark, so reading it after the answer still covers the work.
  const std::uint64_t peak = peak_resident_bytes(engine->pid());
  ASSERT_GT(peak, 0u);
  // The limit is 256 million bytes, about 244 MiB and a quarter of the file, so holding the whole
  // file in resident memory would fail here.
  EXPECT_LE(peak, 256u * 1000 * 1000) << "peak resident memory " << peak / (1024 * 1024) << " MiB";

  const std::string tree = answer["result"]["tree_hash"];
  const CommandOutput hashed = run_program({"git", "hash-object", "huge.bin"}, ws());
  ASSERT_TRUE(hashed.status.ok()) << hashed.err;
  // hash-object works out the id from the workspace file, independently of the engine. run_program
  // keeps git's final newline and git() does not, hence the added one.
  EXPECT_EQ(git(shadow(), {"rev-parse", tree + ":huge.bin"}) + "\n", hashed.out);
  EXPECT_EQ(git(shadow(), {"cat-file", "-s", tree + ":huge.bin"}), std::to_string(kSize));
}

}  // namespace
}  // namespace zv::e2e
