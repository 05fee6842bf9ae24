// The file methods through the engine binary: every mutation's snapshots, window and change set
// rows checked with sqlite3, the trees with git, the files on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/harness.hpp"
#include "support/empty_tree.hpp"
#include "support/json_keys.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::keys_of;

using testing_support::kEmptyTree;
constexpr std::string_view kTreeId = "[0-9a-f]{40}";

// How long a request on a FIFO, device or the engine's own input may take before it counts as
// hanging; a bound that fails the case, never a measure of speed.
constexpr std::chrono::seconds kHangLimit{10};

// A socket file left at `path` (bound, then closed: the entry stays, nobody listens).
bool make_socket_file(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// One engine on a fresh workspace with foreign keys on, and an agent run "R" stored through the
// real database file.
class FsEngine : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--workspace", ws()};
    args.insert(args.end(), extra.begin(), extra.end());
    engine_ = std::make_unique<EngineProcess>(EngineProcess::in_workspace(dir_.path(), args));
    // The first answer proves the database and schema are in place.
    ASSERT_TRUE(call("fs_exists", {{"path", "."}}).contains("result"));
  }

  std::string ws() const { return dir_.path().string(); }
  fs::path db() const { return dir_.path() / ".ostrel" / "zevirodev.db"; }
  fs::path shadow() const { return dir_.path() / ".ostrel" / "shadow"; }

  void make_agent_run(const std::string& id) { sqlite(db(), agent_run_sql(id)); }

  Json call(std::string_view method, const Json& params) {
    return engine_->request(method, params);
  }
  static Json ctx(const std::string& run = "R") { return {{"agent_run_id", run}}; }
  Json write(const std::string& path, const std::string& content, const std::string& run = "R") {
    return call("fs_write", {{"path", path}, {"content", content}, {"context", ctx(run)}});
  }
  std::string q(const std::string& sql) { return sqlite(db(), sql); }

  // The rows every mutation adds, as one text: snapshots, windows, change sets, trace records.
  static std::string mutation_rows(const fs::path& db) {
    return sqlite(db,
                  "SELECT (SELECT count(*) FROM snapshots)||','||(SELECT count(*) FROM "
                  "mutation_windows)||','||(SELECT count(*) FROM change_sets)||','||"
                  "(SELECT count(*) FROM trace_records)");
  }

  // An objective, thread and agent run made through the engine, so a remote engine traces the
  // run's changes; returns the run's id.
  std::string traced_run() {
    const Json objective = call("create_objective", {{"description", "d"}});
    const Json thread =
        call("create_thread", {{"objective_id", objective["result"]["id"]}, {"name", "t"}});
    const Json run =
        call("create_agent_run", {{"thread_id", thread["result"]["id"]}, {"agent_name", "a"}});
    EXPECT_TRUE(run.contains("result")) << run.dump();
    return run.value("result", Json::object()).value("id", "");
  }

  // Every changing method on every path is refused as a path inside the data directory of the
  // database `db`, before any row is added.
  void expect_data_dir_refused(const std::vector<std::string>& paths, const fs::path& db,
                               const std::string& run) {
    const std::string rows = mutation_rows(db);
    for (const auto& path : paths) {
      const std::pair<const char*, Json> requests[] = {
          {"fs_write", {{"path", path}, {"content", "x"}, {"context", ctx(run)}}},
          {"fs_apply_patch", {{"path", path}, {"patch", "+x"}, {"context", ctx(run)}}},
          {"fs_delete", {{"path", path}, {"context", ctx(run)}}},
          {"fs_mkdir", {{"path", path}, {"context", ctx(run)}}},
      };
      for (const auto& [method, params] : requests) {
        EXPECT_EQ(
            call(method, params)["error"],
            Json({{"code", -32600},
                  {"message",
                   "Invalid operation: Path is inside the engine's data directory: " + path}}))
            << method << " " << path;
      }
    }
    EXPECT_EQ(mutation_rows(db), rows);
    EXPECT_EQ(call("get_queue_status", Json())["result"]["mutation_slot"]["is_held"], false);
  }

  TempDir dir_;
  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(FsEngine, WriteModifyPatchDeleteLeaveTheirRowsTreesAndFiles) {
  make_agent_run("R");
  const std::string file = ws() + "/src/lib/a.txt";

  // A creating write two directories deep.
  Json created = write("src/lib/a.txt", "hello\n");
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const Json& r1 = created["result"];
  EXPECT_EQ(keys_of(r1), (std::vector<std::string>{"bytes_written", "change_id", "path",
                                                   "snapshot_id", "success"}));
  EXPECT_EQ(r1["bytes_written"], 6);
  EXPECT_TRUE(full_match(r1["change_id"].get<std::string>(), kUuid));
  EXPECT_EQ(r1["path"], file);
  EXPECT_EQ(r1["success"], true);
  const std::string tree1 = r1["snapshot_id"];
  ASSERT_TRUE(full_match(tree1, kTreeId));
  EXPECT_EQ(git(shadow(), {"ls-tree", "-r", tree1}),
            "100644 blob ce013625030ba8dba906f756967f9e9ca394464a\tsrc/lib/a.txt");
  EXPECT_EQ(read_bytes(file), "hello\n");
  EXPECT_EQ(q("SELECT execution_id,snapshot_before,snapshot_after,confidence,"
              "ended_at IS NOT NULL FROM mutation_windows"),
            "fs_write|" + kEmptyTree + "|" + tree1 + "|high|1");
  EXPECT_EQ(q("SELECT id,operation,file_path,content_before IS NULL,content_after,diff IS NULL"
              " FROM change_sets"),
            r1["change_id"].get<std::string>() + "|create|" + file + "|1|hello\n|1");
  EXPECT_EQ(q("SELECT count(*) FROM snapshots WHERE agent_run_id='R'"), "2");
  EXPECT_EQ(q("SELECT group_concat(tree_hash) FROM (SELECT tree_hash FROM snapshots"
              " ORDER BY created_at)"),
            kEmptyTree + "," + tree1);
  EXPECT_EQ(q("SELECT count(*) FROM snapshots WHERE id='" + tree1 + "'"), "0");

  // Writing the same path again is a modification with a diff on the resolved path.
  Json modified = write("src/lib/a.txt", "hello\nworld\n");
  ASSERT_TRUE(modified.contains("result")) << modified.dump();
  EXPECT_EQ(q("SELECT operation||'|'||content_before||'|'||diff FROM change_sets"
              " WHERE id='" +
              modified["result"]["change_id"].get<std::string>() + "'"),
            "modify|hello\n|--- a/" + file + "\n+++ b/" + file + "\n hello\n+world\n");

  // The line patch answers without bytes_written and writes under the write's own words.
  Json patched =
      call("fs_apply_patch",
           {{"path", "src/lib/a.txt"}, {"patch", "-hello\n+again\n"}, {"context", ctx()}});
  ASSERT_TRUE(patched.contains("result")) << patched.dump();
  EXPECT_EQ(keys_of(patched["result"]),
            (std::vector<std::string>{"change_id", "path", "snapshot_id", "success"}));
  EXPECT_EQ(call("fs_read", {{"path", "src/lib/a.txt"}})["result"],
            Json({{"content", "\nworld\nagain\n"}, {"encoding", "utf8"}}));
  EXPECT_EQ(q("SELECT group_concat(execution_id) FROM (SELECT execution_id FROM"
              " mutation_windows ORDER BY started_at)"),
            "fs_write,fs_write,fs_write");

  // Deleting records the old text and leaves the empty tree.
  Json deleted = call("fs_delete", {{"path", "src/lib/a.txt"}, {"context", ctx()}});
  ASSERT_TRUE(deleted.contains("result")) << deleted.dump();
  EXPECT_EQ(keys_of(deleted["result"]),
            (std::vector<std::string>{"change_id", "path", "snapshot_id", "success"}));
  EXPECT_EQ(deleted["result"]["snapshot_id"], kEmptyTree);
  EXPECT_EQ(q("SELECT operation||'|'||content_before||'|'||(content_after IS NULL)||'|'||"
              "(diff IS NULL) FROM change_sets WHERE id='" +
              deleted["result"]["change_id"].get<std::string>() + "'"),
            "delete|\nworld\nagain\n|1|1");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(q("SELECT count(*) FROM mutation_windows WHERE execution_id='fs_delete'"
              " AND snapshot_after='" +
              kEmptyTree + "' AND ended_at IS NOT NULL"),
            "1");
  EXPECT_EQ(q("SELECT count(*) FROM snapshots"), "8");
}

TEST_F(FsEngine, MkdirRecordsNothingAndDeletingADirectoryLeavesItsWindowOpen) {
  make_agent_run("R");
  Json made = call("fs_mkdir", {{"path", "x/y"}, {"context", ctx()}});
  EXPECT_EQ(made["result"], Json({{"path", ws() + "/x/y"}, {"success", true}})) << made.dump();
  EXPECT_TRUE(fs::is_directory(dir_.path() / "x" / "y"));
  EXPECT_EQ(q("SELECT (SELECT count(*) FROM snapshots)||(SELECT count(*) FROM mutation_windows)"),
            "00");
  // An existing directory is fine.
  EXPECT_EQ(call("fs_mkdir", {{"path", "x/y"}, {"context", ctx()}})["result"]["success"], true);

  Json refused = call("fs_delete", {{"path", "x/y"}, {"context", ctx()}});
  EXPECT_EQ(refused["error"],
            Json({{"code", -32000}, {"message", "IO error: Is a directory (os error 21)"}}));
  EXPECT_EQ(q("SELECT execution_id||'|'||(ended_at IS NULL)||'|'||(snapshot_after IS NULL)"
              " FROM mutation_windows"),
            "fs_delete|1|1");
  EXPECT_EQ(q("SELECT count(*) FROM change_sets"), "0");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "x" / "y"));

  // The slot was given back on the error path: the status shows it free, the next write gets it.
  EXPECT_EQ(call("get_queue_status", Json())["result"]["mutation_slot"]["is_held"], false);
  EXPECT_TRUE(write("after.txt", "x").contains("result"));

  // mkdir over a file, and below one, report the kernel's own errno.
  dir_.write_file("plain", "x");
  EXPECT_EQ(call("fs_mkdir", {{"path", "plain"}, {"context", ctx()}})["error"]["message"],
            "IO error: File exists (os error 17)");
  EXPECT_EQ(call("fs_mkdir", {{"path", "plain/a/b"}, {"context", ctx()}})["error"]["message"],
            "IO error: Not a directory (os error 20)");
}

TEST_F(FsEngine, UnknownAgentRunFailsAtTheBeforeRowAndTouchesNothing) {
  Json refused = write("ghost.txt", "boo", "ghost");
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], -32002);
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("FOREIGN KEY constraint failed"),
            std::string::npos)
      << refused.dump();
  EXPECT_FALSE(fs::exists(dir_.path() / "ghost.txt"));
  EXPECT_EQ(q("SELECT (SELECT count(*) FROM snapshots)||(SELECT count(*) FROM mutation_windows)"),
            "00");
  // Deleting under an unknown run fails the same way and keeps the file.
  dir_.write_file("keep.txt", "k");
  EXPECT_EQ(call("fs_delete", {{"path", "keep.txt"}, {"context", ctx("ghost")}})["error"]["code"],
            -32002);
  EXPECT_TRUE(fs::exists(dir_.path() / "keep.txt"));
  // The slot is free again.
  make_agent_run("R");
  EXPECT_TRUE(write("ok.txt", "fine").contains("result"));
}

TEST_F(FsEngine, Base64ContentIsDecodedCanonicallyAndReadBack) {
  make_agent_run("R");
  Json written =
      call("fs_write",
           {{"path", "bin"}, {"content", "/w=="}, {"encoding", "base64"}, {"context", ctx()}});
  ASSERT_TRUE(written.contains("result")) << written.dump();
  EXPECT_EQ(written["result"]["bytes_written"], 1);
  EXPECT_EQ(read_bytes(dir_.path() / "bin"), "\xff");
  EXPECT_EQ(q("SELECT hex(content_after) FROM change_sets"), "EFBFBD");

  EXPECT_EQ(call("fs_read", {{"path", "bin"}})["error"],
            Json({{"code", -32600}, {"message", "Invalid operation: File is not valid UTF-8"}}));
  EXPECT_EQ(call("fs_read", {{"path", "bin"}, {"encoding", "base64"}})["result"],
            Json({{"content", "/w=="}, {"encoding", "base64"}}));
  // Only the exact lower-case word selects Base64.
  dir_.write_file("text", "hi");
  for (const char* word : {"BASE64", "utf8", "base64 "}) {
    EXPECT_EQ(call("fs_read", {{"path", "text"}, {"encoding", word}})["result"],
              Json({{"content", "hi"}, {"encoding", "utf8"}}))
        << word;
  }
  EXPECT_EQ(call("fs_read", {{"path", "text"}, {"encoding", "base64"}})["result"]["content"],
            "aGk=");

  const std::string before = q("SELECT count(*) FROM snapshots");
  const std::pair<const char*, const char*> refused[] = {
      {"/w=", "Invalid padding"},
      {"AR==", "Invalid last symbol 82, offset 1."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
  };
  for (const auto& [content, text] : refused) {
    Json r =
        call("fs_write",
             {{"path", "b64"}, {"content", content}, {"encoding", "base64"}, {"context", ctx()}});
    EXPECT_EQ(r["error"],
              Json({{"code", -32600},
                    {"message", std::string("Invalid operation: Invalid base64: ") + text}}))
        << content;
  }
  EXPECT_EQ(q("SELECT count(*) FROM snapshots"), before);
  EXPECT_FALSE(fs::exists(dir_.path() / "b64"));
}

TEST_F(FsEngine, ReadsExistenceAndListingsAnswerWithoutTheSlot) {
  ASSERT_TRUE(fs::create_directories(dir_.path() / "x" / "empty"));
  dir_.write_file("x/f.txt", "f");
  dir_.write_file("x/.hidden", "");
  fs::create_symlink(dir_.path() / "missing", dir_.path() / "dangling");

  struct Case {
    const char* method;
    Json params;
    Json expected;  // the whole response member: {"result": ...} or {"error": ...}
  };
  const Case cases[] = {
      {"fs_read",
       {{"path", "nope/x.txt"}},
       {{"error", {{"code", -32060}, {"message", "File not found: nope/x.txt"}}}}},
      {"fs_read",
       {{"path", "x"}},
       {{"error", {{"code", -32000}, {"message", "IO error: Is a directory (os error 21)"}}}}},
      {"fs_read",
       {{"path", "dangling"}},
       {{"error", {{"code", -32060}, {"message", "File not found: dangling"}}}}},
      {"fs_read", {{"path", "x/.hidden"}}, {{"result", {{"content", ""}, {"encoding", "utf8"}}}}},
      {"fs_read",
       {{"path", "x/.hidden"}, {"encoding", "base64"}},
       {{"result", {{"content", ""}, {"encoding", "base64"}}}}},
      {"fs_exists", Json::array({"x"}), {{"result", {{"exists", true}, {"is_directory", true}}}}},
      {"fs_exists",
       {{"path", "x/f.txt"}},
       {{"result", {{"exists", true}, {"is_directory", false}}}}},
      {"fs_exists", {{"path", "nope"}}, {{"result", {{"exists", false}, {"is_directory", false}}}}},
      {"fs_exists",
       {{"path", "dangling"}},
       {{"result", {{"exists", false}, {"is_directory", false}}}}},
      {"fs_exists",
       {{"path", std::string("x/f.txt\0.bak", 12)}},
       {{"result", {{"exists", false}, {"is_directory", false}}}}},
      {"fs_list_dir",
       {{"path", "x/f.txt"}},
       {{"error", {{"code", -32600}, {"message", "Invalid operation: Path is not a directory"}}}}},
      {"fs_list_dir",
       {{"path", "nope"}},
       {{"error", {{"code", -32600}, {"message", "Invalid operation: Path is not a directory"}}}}},
      {"fs_list_dir", {{"path", "x/empty"}}, {{"result", {{"entries", Json::array()}}}}},
  };
  for (const auto& c : cases) {
    Json response = call(c.method, c.params);
    const char* member = c.expected.contains("result") ? "result" : "error";
    EXPECT_EQ(response[member], c.expected[member]) << c.method << " " << c.params.dump();
  }

  Json listed = call("fs_list_dir", {{"path", "x"}});
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  std::map<std::string, Json> by_name;
  for (const auto& entry : listed["result"]["entries"]) {
    EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"is_directory", "name", "path"}));
    by_name[entry["name"]] = entry;
  }
  ASSERT_EQ(by_name.size(), 3u) << listed.dump();
  EXPECT_EQ(by_name["empty"]["is_directory"], true);
  EXPECT_EQ(by_name["f.txt"]["is_directory"], false);
  EXPECT_EQ(by_name[".hidden"]["path"], ws() + "/x/.hidden");
  EXPECT_EQ(q("SELECT count(*) FROM snapshots"), "0");
}

// A path longer than PATH_MAX (4,096 bytes): 50 folders of 100 letters and a file, 5,055 bytes.
// What fs_write makes of it every other file method reads, finds, lists, patches and deletes,
// and the snapshots hold it.
TEST_F(FsEngine, APathLongerThanPathMaxIsReachedByEveryFileMethod) {
  make_agent_run("R");
  std::string folder;
  for (int i = 0; i < 50; ++i) folder += std::string(100, static_cast<char>('a' + i % 26)) + "/";
  folder.pop_back();
  const std::string file = folder + "/f.txt";
  ASSERT_EQ(file.size(), 5055u);

  const Json written = write(file, "one\n");
  ASSERT_TRUE(written.contains("result")) << written.dump().substr(0, 300);
  EXPECT_EQ(written["result"]["path"], ws() + "/" + file);
  EXPECT_EQ(call("fs_read", {{"path", file}})["result"],
            Json({{"content", "one\n"}, {"encoding", "utf8"}}));
  EXPECT_EQ(call("fs_exists", {{"path", file}})["result"],
            Json({{"exists", true}, {"is_directory", false}}));
  EXPECT_EQ(call("fs_exists", {{"path", folder}})["result"],
            Json({{"exists", true}, {"is_directory", true}}));
  EXPECT_EQ(
      call("fs_list_dir", {{"path", folder}})["result"],
      Json({{"entries",
             Json::array(
                 {{{"is_directory", false}, {"name", "f.txt"}, {"path", ws() + "/" + file}}})}}));
  const Json patched =
      call("fs_apply_patch", {{"path", file}, {"patch", "+two"}, {"context", ctx()}});
  ASSERT_TRUE(patched.contains("result")) << patched.dump().substr(0, 300);
  EXPECT_EQ(call("fs_read", {{"path", file}})["result"]["content"], "one\ntwo\n");
  EXPECT_EQ(q("SELECT content_before||'|'||content_after FROM change_sets WHERE id='" +
              patched["result"]["change_id"].get<std::string>() + "'"),
            "one\n|one\ntwo\n");

  const Json deleted = call("fs_delete", {{"path", file}, {"context", ctx()}});
  ASSERT_TRUE(deleted.contains("result")) << deleted.dump().substr(0, 300);
  EXPECT_EQ(q("SELECT operation||'|'||content_before FROM change_sets WHERE id='" +
              deleted["result"]["change_id"].get<std::string>() + "'"),
            "delete|one\ntwo\n");
  EXPECT_EQ(call("fs_exists", {{"path", file}})["result"],
            Json({{"exists", false}, {"is_directory", false}}));
  EXPECT_EQ(call("fs_read", {{"path", file}})["error"],
            Json({{"code", -32060}, {"message", "File not found: " + file}}));
  EXPECT_EQ(call("fs_list_dir", {{"path", folder}})["result"], Json({{"entries", Json::array()}}));
  EXPECT_EQ(mutation_rows(db()), "6,3,3,0");
}

TEST_F(FsEngine, ParamsThatDoNotReadChangeNothing) {
  make_agent_run("R");
  struct Case {
    const char* method;
    Json params;
    const char* must_mention;
  };
  const Case cases[] = {
      {"fs_write", {{"path", "p.txt"}, {"content", "x"}}, "`context`"},
      {"fs_write", {{"path", "p.txt"}, {"content", 5}, {"context", ctx()}}, "invalid type"},
      {"fs_write", Json(), "invalid type"},
      {"fs_write", Json::array({"p.txt"}), "invalid length"},
      {"fs_apply_patch", {{"path", "p.txt"}, {"context", ctx()}}, "`patch`"},
      {"fs_delete", {{"path", "p.txt"}}, "`context`"},
      {"fs_mkdir", {{"path", "d"}, {"context", Json::object()}}, "`agent_run_id`"},
      {"fs_read", Json::object(), "`path`"},
  };
  for (const auto& c : cases) {
    Json response = call(c.method, c.params);
    ASSERT_TRUE(response.contains("error")) << c.method << " " << response.dump();
    EXPECT_EQ(response["error"]["code"], -32700) << c.method;
    const std::string message = response["error"]["message"];
    EXPECT_TRUE(message.starts_with("JSON error: ")) << message;
    EXPECT_NE(message.find(c.must_mention), std::string::npos) << message;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "p.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "d"));
  EXPECT_EQ(q("SELECT count(*) FROM snapshots"), "0");

  // The array form holding every member, and extra object members, both read.
  Json by_position = call("fs_write", Json::array({"arr.txt", "héllo", nullptr, ctx()}));
  ASSERT_TRUE(by_position.contains("result")) << by_position.dump();
  EXPECT_EQ(by_position["result"]["bytes_written"], 6);  // bytes, not characters
  Json with_extra =
      call("fs_write",
           {{"path", "extra.txt"}, {"content", "e"}, {"context", ctx()}, {"unrelated", {1, 2}}});
  EXPECT_TRUE(with_extra.contains("result")) << with_extra.dump();
}

TEST_F(FsEngine, RewritesAndOddTargetsFollowTheirRecordingRules) {
  make_agent_run("R");
  // Same content twice: a modification whose trees are equal.
  ASSERT_TRUE(write("same.txt", "s\n").contains("result"));
  Json again = write("same.txt", "s\n");
  ASSERT_TRUE(again.contains("result"));
  EXPECT_EQ(q("SELECT operation||'|'||(snapshot_before=snapshot_after) FROM change_sets"
              " JOIN mutation_windows w ON w.id=mutation_window_id WHERE change_sets.id='" +
              again["result"]["change_id"].get<std::string>() + "'"),
            "modify|1");

  // An old content that is not UTF-8 is recorded as empty text.
  std::ofstream(dir_.path() / "latin1.txt", std::ios::binary) << "caf\xe9";
  Json over = write("latin1.txt", "cafe");
  ASSERT_TRUE(over.contains("result")) << over.dump();
  EXPECT_EQ(q("SELECT operation||'|'||quote(content_before) FROM change_sets WHERE id='" +
              over["result"]["change_id"].get<std::string>() + "'"),
            "modify|''");

  // A path outside the workspace is written, named as given, and changes no tree.
  TempDir outside;
  const std::string target = (outside.path() / "o.txt").string();
  Json out = write(target, "out");
  ASSERT_TRUE(out.contains("result")) << out.dump();
  EXPECT_EQ(out["result"]["path"], target);
  EXPECT_EQ(read_bytes(target), "out");
  EXPECT_EQ(q("SELECT snapshot_before=snapshot_after FROM mutation_windows"
              " ORDER BY started_at DESC LIMIT 1"),
            "1");

  // Relative paths are joined without normalisation.
  Json dotted = write("./dot.txt", "d");
  EXPECT_EQ(dotted["result"]["path"], ws() + "/./dot.txt");
  EXPECT_EQ(q("SELECT file_path FROM change_sets WHERE id='" +
              dotted["result"]["change_id"].get<std::string>() + "'"),
            ws() + "/./dot.txt");

  // Writing onto a directory fails after the before row, leaving the window open.
  ASSERT_TRUE(fs::create_directory(dir_.path() / "adir"));
  Json onto_dir = write("adir", "x");
  EXPECT_EQ(onto_dir["error"]["message"], "IO error: Is a directory (os error 21)");
  EXPECT_EQ(q("SELECT count(*) FROM mutation_windows WHERE ended_at IS NULL"), "1");

  // A NUL byte in the path never names the truncated prefix.
  dir_.write_file("victim", "intact");
  Json nul = write(std::string("victim\0.txt", 11), "overwritten");
  EXPECT_EQ(nul["error"]["message"], "IO error: path contains a NUL byte");
  EXPECT_EQ(read_bytes(dir_.path() / "victim"), "intact");
  EXPECT_EQ(call("fs_delete", {{"path", std::string("victim\0", 7)}, {"context", ctx()}})["error"],
            Json({{"code", -32060}, {"message", std::string("File not found: victim\0", 23)}}));
  EXPECT_TRUE(fs::exists(dir_.path() / "victim"));

  // Patching a missing or non-UTF-8 file is refused before the slot is taken.
  const std::string windows = q("SELECT count(*) FROM mutation_windows");
  EXPECT_EQ(
      call("fs_apply_patch", {{"path", "gone"}, {"patch", "+x"}, {"context", ctx()}})["error"],
      Json({{"code", -32060}, {"message", "File not found: gone"}}));
  std::ofstream(dir_.path() / "latin1.txt", std::ios::binary) << "caf\xe9";
  EXPECT_EQ(call("fs_apply_patch",
                 {{"path", "latin1.txt"}, {"patch", "+x"}, {"context", ctx()}})["error"]["message"],
            "IO error: stream did not contain valid UTF-8");
  EXPECT_EQ(q("SELECT count(*) FROM mutation_windows"), windows);
}

// A traced run on a remote engine: each recorded mutation files one trace record with the
// client's path text and both trees; a directory creation files none.
TEST_F(FsEngine, TracedRunGetsOneRecordPerRecordedMutation) {
  engine_.reset();
  start({"--remote"});
  auto result_of = [&](std::string_view method, const Json& params) {
    Json response = call(method, params);
    EXPECT_TRUE(response.contains("result")) << method << ": " << response.dump();
    return response.value("result", Json::object());
  };
  const std::string objective = result_of("create_objective", {{"description", "d"}})["id"];
  const std::string thread =
      result_of("create_thread", {{"objective_id", objective}, {"name", "t"}})["id"];
  const std::string run =
      result_of("create_agent_run", {{"thread_id", thread}, {"agent_name", "a"}})["id"];

  const Json created =
      result_of("fs_write", {{"path", "t/a.txt"}, {"content", "hello\n"}, {"context", ctx(run)}});
  result_of("fs_apply_patch", {{"path", "./t/a.txt"}, {"patch", "+more"}, {"context", ctx(run)}});
  result_of("fs_mkdir", {{"path", "t/sub"}, {"context", ctx(run)}});
  const Json deleted = result_of("fs_delete", {{"path", "t/a.txt"}, {"context", ctx(run)}});

  EXPECT_EQ(q("SELECT group_concat(operation_type||'|'||file_path||'|'||details, '\n') FROM "
              "(SELECT * FROM trace_records ORDER BY timestamp)"),
            "fs_create|t/a.txt|{\"bytes_written\":6,\"path\":\"t/a.txt\"}\n"
            "fs_write|./t/a.txt|{\"bytes_written\":11,\"path\":\"./t/a.txt\"}\n"
            "fs_delete|t/a.txt|{\"path\":\"t/a.txt\"}");
  EXPECT_EQ(q("SELECT tree_hash_before||'|'||tree_hash_after FROM trace_records"
              " WHERE operation_type='fs_create'"),
            kEmptyTree + "|" + created["snapshot_id"].get<std::string>());
  EXPECT_EQ(q("SELECT tree_hash_after FROM trace_records WHERE operation_type='fs_delete'"),
            deleted["snapshot_id"].get<std::string>());
}

// FIFOs, sockets, devices and the engine's own input, each named directly or through a link in
// the workspace: content methods refuse them at once, fs_delete removes the entry unread.
TEST_F(FsEngine, SpecialFilesAreAnsweredAtOnceAndNeverReadOrWritten) {
  make_agent_run("R");
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(make_socket_file(dir_.path() / "sock"));
  fs::create_symlink("/dev/zero", dir_.path() / "zero");
  fs::create_symlink("/dev/stdin", dir_.path() / "in");
  // A node like /dev/null where the system lets the test make one.
  const bool node = ::mknod((dir_.path() / "node").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  std::vector<std::string> specials = {
      "/dev/zero", "/dev/urandom", "/dev/full", "/dev/stdin", "/proc/self/fd/0",
      "fifo",      "sock",         "zero",      "in"};
  if (node) specials.push_back("node");
  struct Case {
    const char* method;
    Json params;
    Json expected;  // the whole response member: {"result": ...} or {"error": ...}
  };
  std::vector<Case> cases;
  for (const auto& path : specials) {
    const std::string resolved = path.starts_with('/') ? path : ws() + "/" + path;
    const Json refused = {
        {"error",
         {{"code", -32000}, {"message", "IO error: '" + resolved + "' is not a regular file"}}}};
    cases.push_back({"fs_read", {{"path", path}}, refused});
    cases.push_back({"fs_read", {{"path", path}, {"encoding", "base64"}}, refused});
    cases.push_back({"fs_write", {{"path", path}, {"content", "x"}, {"context", ctx()}}, refused});
    cases.push_back(
        {"fs_apply_patch", {{"path", path}, {"patch", "+x"}, {"context", ctx()}}, refused});
  }
  // Removing the engine's input fails at the unlink, after reading nothing.
  cases.push_back(
      {"fs_delete",
       {{"path", "/proc/self/fd/0"}, {"context", ctx()}},
       {{"error",
         {{"code", -32000}, {"message", "IO error: Operation not permitted (os error 1)"}}}}});

  for (const auto& c : cases) {
    const Json response = engine_->request(c.method, c.params, kHangLimit);
    if (response.is_null()) {
      ADD_FAILURE() << c.method << " " << c.params.dump() << " got no answer";
      engine_.reset();  // stuck on what it opened: a fresh engine for the next case
      start({});
      continue;
    }
    const char* member = c.expected.contains("result") ? "result" : "error";
    EXPECT_EQ(response[member], c.expected[member]) << c.method << " " << c.params.dump();
    EXPECT_TRUE(engine_->request("fs_exists", {{"path", "."}}, kHangLimit).contains("result"))
        << "not serving after " << c.method << " " << c.params.dump();
  }
  // The refusals came before the slot: no tree, no row; only the failed unlink opened a window.
  EXPECT_EQ(mutation_rows(db()), "1,1,0,0");

  // fs_delete takes each entry away without opening it; the change set has no old content.
  std::vector<std::string> entries = {"fifo", "sock", "zero", "in"};
  if (node) entries.push_back("node");
  for (const auto& name : entries) {
    const Json deleted =
        engine_->request("fs_delete", {{"path", name}, {"context", ctx()}}, kHangLimit);
    ASSERT_TRUE(deleted.contains("result")) << name << ": " << deleted.dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / name))) << name;
    EXPECT_EQ(q("SELECT operation||'|'||(content_before IS NULL)||'|'||file_path FROM change_sets"
                " WHERE id='" +
                deleted["result"]["change_id"].get<std::string>() + "'"),
              "delete|1|" + ws() + "/" + name);
  }
  EXPECT_TRUE(fs::exists("/dev/zero"));
  // A regular file is read, written and deleted as ever.
  ASSERT_TRUE(write("plain.txt", "p\n").contains("result"));
  EXPECT_EQ(call("fs_read", {{"path", "plain.txt"}})["result"]["content"], "p\n");
}

TEST_F(FsEngine, ChangesThatLandInTheDataDirectoryAreRefusedBeforeAnything) {
  engine_.reset();
  start({"--remote"});
  const std::string run = traced_run();
  ASSERT_TRUE(fs::create_directory(dir_.path() / "sub"));
  fs::create_directory_symlink(".ostrel", dir_.path() / "dd");
  fs::create_symlink(".ostrel/zevirodev.db", dir_.path() / "dblink");

  expect_data_dir_refused(
      {".ostrel/zevirodev.db", ".ostrel", ".ostrel/", "./.ostrel/shadow/HEAD", "sub/../.ostrel/x",
       "missing/../.ostrel/x", "sub/missing/../../.ostrel", "dd/zevirodev.db", "dd/new/x",
       "sub/../dd/../dd/archives/a", ws() + "/.ostrel/shadow/objects/x"},
      db(), run);
  // A link to the database is refused where it would be written through, not removed.
  for (const char* method : {"fs_write", "fs_mkdir"}) {
    EXPECT_EQ(call(method,
                   {{"path", "dblink"}, {"content", "x"}, {"context", ctx(run)}})["error"]["code"],
              -32600)
        << method;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / ".ostrel" / "x"));
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
  EXPECT_FALSE(fs::exists(dir_.path() / ".ostrel" / "new"));

  // Reading stays open; a name that merely starts like the data directory is an ordinary path;
  // removing the link removes the link alone. Each change is recorded and traced as ever.
  EXPECT_EQ(call("fs_exists", {{"path", "dd/zevirodev.db"}})["result"]["exists"], true);
  EXPECT_TRUE(call("fs_read", {{"path", ".ostrel/engine.lock"}}).contains("result"));
  EXPECT_TRUE(write(".ostrel2/x", "x", run).contains("result"));
  EXPECT_TRUE(call("fs_mkdir", {{"path", ".ostrelx"}, {"context", ctx(run)}}).contains("result"));
  EXPECT_TRUE(call("fs_delete", {{"path", "dblink"}, {"context", ctx(run)}}).contains("result"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "dblink")));
  EXPECT_EQ(mutation_rows(db()), "4,2,2,2");
  EXPECT_EQ(q("PRAGMA integrity_check"), "ok");
}

// The engine reaches its data directory by its path, each time: taking away a link or folder on
// that path (a `.ostrel` named with --data-dir that links to another disk, a link inside
// `--data-dir`) would cut it off its history. fs_delete refuses them; a link that merely points
// into it is removed as ever.
TEST_F(FsEngine, TheRoadToADataDirectoryBehindALinkIsNotRemoved) {
  TempDir disk;
  struct Layout {
    std::string link;  // in the workspace, to a folder on the other disk
    std::vector<std::string> args;
    fs::path db;
    std::vector<std::string> refused;
  };
  const Layout layouts[] = {
      {".ostrel",
       {"--data-dir", ".ostrel"},
       dir_.path() / ".ostrel" / "zevirodev.db",
       {".ostrel", "./.ostrel", "."}},
      {"dd",
       {"--data-dir", "dd/data"},
       dir_.path() / "dd" / "data" / "zevirodev.db",
       {"dd", "sub/../dd", "dd/data", ""}},
  };
  ASSERT_TRUE(fs::create_directory(dir_.path() / "sub"));
  for (const auto& layout : layouts) {
    engine_.reset();
    fs::remove_all(dir_.path() / ".ostrel");
    const fs::path target = disk.path() / layout.link;
    ASSERT_TRUE(fs::create_directory(target));
    fs::create_directory_symlink(target, dir_.path() / layout.link);
    start(layout.args);
    sqlite(layout.db, agent_run_sql("R2"));
    const std::string rows = mutation_rows(layout.db);

    for (const auto& path : layout.refused) {
      EXPECT_EQ(call("fs_delete", {{"path", path}, {"context", ctx("R2")}})["error"],
                Json({{"code", -32600},
                      {"message",
                       "Invalid operation: Path is inside the engine's data directory: " + path}}))
          << layout.link << ": " << path;
    }
    EXPECT_EQ(mutation_rows(layout.db), rows);
    EXPECT_TRUE(fs::is_symlink(dir_.path() / layout.link)) << layout.link;
    EXPECT_TRUE(call("createSnapshot", {{"agent_run_id", "R2"}}).contains("result"));

    fs::create_symlink(layout.db, dir_.path() / "into");
    EXPECT_TRUE(call("fs_delete", {{"path", "into"}, {"context", ctx("R2")}}).contains("result"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "into")));
    EXPECT_EQ(sqlite(layout.db, "PRAGMA integrity_check"), "ok");
  }
}

TEST_F(FsEngine, ADataDirectoryOutsideTheWorkspaceIsRefusedByEveryRoad) {
  TempDir data;
  engine_.reset();
  start({"--data-dir", data.path().string()});
  const fs::path data_db = data.path() / "zevirodev.db";
  sqlite(data_db, agent_run_sql("R"));
  fs::create_directory_symlink(data.path(), dir_.path() / "out");
  const std::string up = "../" + data.path().filename().string();

  expect_data_dir_refused(
      {data.path().string(), (data.path() / "zevirodev.db").string(),
       (data.path() / "shadow" / "config").string(), "out/zevirodev.db", "out/shadow/x",
       up + "/archives/a", up + "/../" + data.path().filename().string() + "/shadow"},
      data_db, "R");
  // The workspace's own .ostrel is now an ordinary folder.
  EXPECT_TRUE(write(".ostrel/x", "x").contains("result"));
  EXPECT_EQ(mutation_rows(data_db), "2,1,1,0");
}

// A file too large for a change set, at the engine's real limit: sparse, and outside the
// workspace so that no snapshot reads it. A patch or a read of it is refused before anything;
// writing over it and deleting it succeed, and their change sets leave its text out.
TEST_F(FsEngine, AFileOverTheChangeSetLimitIsChangedAndRecordedWithoutItsText) {
  make_agent_run("R");
  TempDir outside;
  const fs::path big = outside.path() / "big.bin";
  const std::string path = big.string();
  const auto make_big = [&] {
    std::ofstream(big).close();
    fs::resize_file(big, 1'000'000'001);
  };
  make_big();

  const std::string rows = mutation_rows(db());
  EXPECT_EQ(call("fs_apply_patch", {{"path", path}, {"patch", "+x"}, {"context", ctx()}})["error"],
            Json({{"code", -32600},
                  {"message", "Invalid operation: File too large to patch: " + path +
                                  " (a change set stores at most 1000000000 bytes)"}}));
  EXPECT_EQ(call("fs_read", {{"path", path}})["error"],
            Json({{"code", -32600},
                  {"message", "Invalid operation: File too large to read: " + path +
                                  " (fs_read answers at most 134217728 bytes)"}}));
  EXPECT_EQ(mutation_rows(db()), rows);
  EXPECT_EQ(fs::file_size(big), 1'000'000'001u);

  const auto change_of = [&](const Json& answer) {
    return q(
        "SELECT c.operation||'|'||coalesce(c.content_before,'NULL')||'|'||"
        "coalesce(c.content_after,'NULL')||'|'||coalesce(c.diff,'NULL')||'|'||"
        "(w.snapshot_after='" +
        answer["result"]["snapshot_id"].get<std::string>() +
        "')||(w.ended_at IS NOT NULL) FROM change_sets c JOIN mutation_windows w ON "
        "w.id = c.mutation_window_id WHERE c.id='" +
        answer["result"]["change_id"].get<std::string>() + "'");
  };
  const Json written = write(path, "small\n");
  ASSERT_TRUE(written.contains("result")) << written.dump();
  EXPECT_EQ(change_of(written), "modify|NULL|small\n|NULL|11");
  EXPECT_EQ(read_bytes(big), "small\n");

  make_big();
  const Json deleted = call("fs_delete", {{"path", path}, {"context", ctx()}});
  ASSERT_TRUE(deleted.contains("result")) << deleted.dump();
  EXPECT_EQ(change_of(deleted), "delete|NULL|NULL|NULL|11");
  EXPECT_FALSE(fs::exists(big));
  EXPECT_EQ(q("SELECT count(*) FROM mutation_windows WHERE ended_at IS NULL"), "0");
  EXPECT_EQ(call("get_queue_status", Json())["result"]["mutation_slot"]["is_held"], false);
}

// The engine's own /proc/self/pagemap stats as an empty regular file yet holds 256 GiB: a read
// is stopped at the bound while reading and refused at once, as a sparse file over the bound is
// by its size, in either encoding. Nothing read is kept: the engine goes on serving, and its
// resident high-water mark stays a fraction of what reading on would have taken.
TEST_F(FsEngine, ReadsStopAtTheirBoundWhateverSizeTheFileReports) {
  const fs::path sparse = dir_.path() / "sparse.bin";
  std::ofstream(sparse).close();
  fs::resize_file(sparse, 134'217'729);
  const std::pair<std::string, Json> reads[] = {
      {"/proc/self/pagemap", Json()}, {"sparse.bin", Json()}, {"sparse.bin", "base64"}};
  for (const auto& [path, encoding] : reads) {
    EXPECT_EQ(call("fs_read", {{"path", path}, {"encoding", encoding}})["error"],
              Json({{"code", -32600},
                    {"message", "Invalid operation: File too large to read: " + path +
                                    " (fs_read answers at most 134217728 bytes)"}}))
        << path << " " << encoding.dump();
  }
  EXPECT_EQ(call("fs_exists", {{"path", "sparse.bin"}})["result"]["exists"], true);

  const std::string status = read_bytes("/proc/" + std::to_string(engine_->pid()) + "/status");
  const auto at = status.find("VmHWM:");
  ASSERT_NE(at, std::string::npos) << status;
  EXPECT_LT(std::stoll(status.substr(at + 6)), 1024 * 1024) << "kB";
}

// A child process appending `chunk` to a file every millisecond (a busy log's writer) until it is
// killed.
class LogAppender {
 public:
  LogAppender(const fs::path& file, std::string chunk) : chunk_(std::move(chunk)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "cannot open " << file;
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      while (::write(fd, chunk_.data(), chunk_.size()) > 0) ::usleep(1000);
      ::_exit(1);
    }
    ::close(fd);
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
  }
  ~LogAppender() { stop(); }
  LogAppender(const LogAppender&) = delete;
  LogAppender& operator=(const LogAppender&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string chunk_;
  pid_t pid_ = -1;
};

// A 20 MB log that another process keeps appending to (64 KiB a millisecond) gives every read of
// it more than it reported when opened: fs_apply_patch is not refused as too large (before the
// slot nor after), but made again on each new text and, past its attempts, refused as a file that
// kept changing. Nothing of the patch is written; the before row and an open window stay, no
// change set, and the slot is free.
TEST_F(FsEngine, APatchOfALogThatKeepsGrowingIsRefusedAsChangedNotTooLarge) {
  make_agent_run("R");
  std::string old_text;
  while (old_text.size() < 20'000'000) old_text += "an old line of the log\n";
  const fs::path log = dir_.path() / "log.txt";
  { std::ofstream(log, std::ios::binary) << old_text; }
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += "a new line of the log\n";
  const std::string snapshots = q("SELECT count(*) FROM snapshots");
  const std::string windows = q("SELECT count(*) FROM mutation_windows WHERE ended_at IS NULL");
  {
    LogAppender appender(log, chunk);
    while (fs::file_size(log) == old_text.size()) std::this_thread::yield();
    EXPECT_EQ(
        call("fs_apply_patch",
             {{"path", "log.txt"}, {"patch", "+patched"}, {"context", ctx()}})["error"],
        Json({{"code", -32600},
              {"message", "Invalid operation: File changed while it was being patched: log.txt"}}));
  }
  const std::string after = read_bytes(log);
  EXPECT_TRUE(after.starts_with(old_text));
  EXPECT_EQ(after.find("patched"), std::string::npos);
  EXPECT_EQ(q("SELECT count(*) FROM snapshots"), std::to_string(std::stoi(snapshots) + 1));
  EXPECT_EQ(q("SELECT count(*) FROM mutation_windows WHERE ended_at IS NULL"),
            std::to_string(std::stoi(windows) + 1));
  EXPECT_EQ(q("SELECT count(*) FROM change_sets"), "0");
  EXPECT_EQ(call("get_queue_status", Json())["result"]["mutation_slot"]["is_held"], false);
}

// The old text of a change is read no further than the size its file reported when opened, by
// more than one buffer: through a workspace link to the engine's own /proc/self/pagemap (size 0,
// 256 GiB of content) fs_delete removes the link and records no old text, fs_apply_patch refuses
// the file as too large to patch before anything, and the engine keeps serving.
TEST_F(FsEngine, AnOldTextIsReadNoFurtherThanItsFileReportedWhenOpened) {
  make_agent_run("R");
  fs::create_symlink("/proc/self/pagemap", dir_.path() / "pagemap");
  const std::string rows = mutation_rows(db());
  EXPECT_EQ(
      call("fs_apply_patch", {{"path", "pagemap"}, {"patch", "+x"}, {"context", ctx()}})["error"],
      Json({{"code", -32600},
            {"message",
             "Invalid operation: File too large to patch: pagemap (a change set "
             "stores at most 1000000000 bytes)"}}));
  EXPECT_EQ(mutation_rows(db()), rows);

  const Json deleted = call("fs_delete", {{"path", "pagemap"}, {"context", ctx()}});
  ASSERT_TRUE(deleted.contains("result")) << deleted.dump();
  EXPECT_EQ(q("SELECT operation||'|'||(content_before IS NULL)||'|'||(diff IS NULL) FROM "
              "change_sets WHERE id='" +
              deleted["result"]["change_id"].get<std::string>() + "'"),
            "delete|1|1");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "pagemap")));
  EXPECT_TRUE(fs::exists("/proc/self/pagemap"));
  EXPECT_EQ(q("SELECT count(*) FROM mutation_windows WHERE ended_at IS NULL"), "0");
  EXPECT_TRUE(write("after.txt", "a\n").contains("result"));
}

}  // namespace
}  // namespace zv::e2e
