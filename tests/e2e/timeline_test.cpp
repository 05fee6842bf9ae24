// The timeline methods through the engine binary: snapshot rows read back, tree diffs, restores
// and file reads, against real workspaces, a real shadow repository and a real database.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/harness.hpp"

namespace zv::e2e {
namespace {

// Checks the timeline methods by snapshotting a changing workspace and asking the engine about the
// results. The fixture starts an engine in a fresh directory before each test body runs, so files
// are written while it is already up. snapshot() returns a tree id, which tests feed to the diff,
// restore and file-read methods; row ids come from the database through snapshot_id_of_last().
// result() and error() send one request and hand back the matching part of the reply, and
// expect_error() compares code and message exactly. Some tests also edit the database directly to
// set up rows or failures.
class TimelineTest : public ::testing::Test {
 protected:
  TimelineTest() : engine(EngineProcess::in_workspace(ws.path(), {"--remote"})) {}

  // createSnapshot of the workspace as it is; returns the tree id.
  std::string snapshot(const std::string& run = "run-1") {
    const Json r = engine.request("createSnapshot", {{"agent_run_id", run}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    // An ASSERT cannot be used in a function that returns a value, so a failed request is recorded
    // above and the test goes on with an empty tree id.
    return r.contains("result") ? r["result"].value("tree_hash", "") : "";
  }
  std::string snapshot_id_of_last() {
    // The reply's snapshot id is not kept by snapshot(), so it is read back as the newest row.
    // Call this before the next snapshot is made.
    return sqlite(db(), "SELECT id FROM snapshots ORDER BY created_at DESC LIMIT 1");
  }
  std::filesystem::path db() const { return ws.path() / ".ostrel" / "zevirodev.db"; }

  Json result(std::string_view method, const Json& params) {
    return e2e::expect_result(engine, method, params);
  }
  // The error object of a request that must fail.
  Json error(std::string_view method, const Json& params) {
    // The e2e:: prefix is needed: inside the class, the plain name would find the member
    // expect_error below instead of the harness function.
    return e2e::expect_error(engine, method, params);
  }
  void expect_error(std::string_view method, const Json& params, std::int64_t code,
                    const std::string& message) {
    const Json e = error(method, params);
    // A missing code reads as 0 and a missing message as empty, so an incomplete error object
    // shows up as a mismatch instead of an exception.
    EXPECT_EQ(e.value("code", 0), code) << method << " " << params.dump();
    EXPECT_EQ(e.value("message", ""), message) << method << " " << params.dump();
  }

  std::string read(const std::string& relative) { return read_bytes(ws.path() / relative); }

  // Has to stay above engine: members are built in order of declaration, and the constructor
  // passes ws.path() to the engine. In reverse, the engine is destroyed before its workspace.
  TempDir ws;
  EngineProcess engine;
};

std::string numbered(int count, int replaced = 0, const std::string& with = "") {
  std::string s;
  for (int i = 1; i <= count; ++i) s += (i == replaced ? with : std::to_string(i)) + "\n";
  return s;
}

TEST_F(TimelineTest, DiffSnapshotsOfTwoTrees) {
  ws.write_file("r.md", numbered(10));
  ws.write_file("old.txt", "o\n");
  const std::string t1 = snapshot();
  const std::string s1 = snapshot_id_of_last();
  ws.write_file("r.md", numbered(10, 5, "five"));
  std::filesystem::remove(ws.path() / "old.txt");
  ws.write_file("n.txt", "p\nq\n");
  const std::string t2 = snapshot();

  const Json expected = {
      {"added", {"n.txt"}},
      {"deleted", {"old.txt"}},
      {"diffs",
       {{"n.txt", "--- /dev/null\n+++ n.txt\n@@ -0,0 +1,2 @@\n+p\n+q\n"},
        {"old.txt", "--- old.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-o\n"},
        {"r.md", "--- r.md\n+++ r.md\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"}}},
      {"from_hash", t1},
      {"has_changes", true},
      {"modified", {"r.md"}},
      {"to_hash", t2},
      {"total_changes", 3}};
  EXPECT_EQ(result("diff_snapshots", {{"from_hash", t1}, {"to_hash", t2}}), expected);
  // A snapshot id resolves to its row's tree; a given hash wins over a snapshot id.
  EXPECT_EQ(result("diff_snapshots", {{"from_snapshot", s1}, {"to_hash", t2}}), expected);
  EXPECT_EQ(
      result("diff_snapshots", {{"from_hash", t1}, {"from_snapshot", "nope"}, {"to_hash", t2}}),
      expected);

  const Json same = result("diff_snapshots", {{"from_hash", t1}, {"to_hash", t1}});
  // Comparing the dumped text also fixes the shape of an empty answer: the lists stay present as
  // [], and diffs stays an object, not a list or null.
  EXPECT_EQ(same.dump(), R"({"added":[],"deleted":[],"diffs":{},"from_hash":")" + t1 +
                             R"(","has_changes":false,"modified":[],"to_hash":")" + t1 +
                             R"(","total_changes":0})");
}

TEST_F(TimelineTest, DiffSnapshotsFailures) {
  const std::string t = snapshot();
  struct Case {
    Json params;
    std::int64_t code;
    std::string message;
  };
  // Code -32700 means the params did not fit their struct; the other codes come from resolving the
  // two sides. All four fields are optional, so an empty array reads like an empty object, while a
  // fifth element is refused. An empty from_hash counts as given and fails as an id.
  const std::vector<Case> cases = {
      {Json::object(), -32600, "Invalid operation: Missing from_hash or from_snapshot"},
      {Json::array(), -32600, "Invalid operation: Missing from_hash or from_snapshot"},
      {{{"from_hash", t}}, -32600, "Invalid operation: Missing to_hash or to_snapshot"},
      // The old side is resolved completely before the new side is looked at.
      {{{"from_snapshot", "ghost"}}, -32030, "Snapshot not found: ghost"},
      {{{"from_hash", t}, {"to_snapshot", "ghost"}}, -32030, "Snapshot not found: ghost"},
      {{{"from_hash", ""}, {"to_hash", t}}, -32600, "Invalid operation: Invalid OID: "},
      {{{"from_hash", t}, {"to_hash", "xyz"}}, -32600, "Invalid operation: Invalid OID: xyz"},
      {nullptr, -32700, "JSON error: invalid type: null, expected struct Params"},
      {{{"from_hash", 5}}, -32700, "JSON error: invalid type: integer `5`, expected a string"},
      {{t, t, nullptr, nullptr, nullptr},
       -32700,
       "JSON error: invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) expect_error("diff_snapshots", c.params, c.code, c.message);
}

TEST_F(TimelineTest, GetSnapshotAndTimeline) {
  // With neither id nor tree_hash the params still read, and the lookup fails with an empty name
  // after the colon.
  expect_error("get_snapshot", Json::object(), -32030, "Snapshot not found: ");
  expect_error("get_snapshot", nullptr, -32700,
               "JSON error: invalid type: null, expected struct Params");
  expect_error("get_timeline", nullptr, -32700,
               "JSON error: invalid type: null, expected struct Params");

  ws.write_file("a", "1");
  const std::string t1 = snapshot("run-a");
  const std::string first = snapshot_id_of_last();
  ws.write_file("a", "2");
  snapshot("run-b");
  // Going back to the first content gives two rows with one tree, which the lookup by tree further
  // down needs to show that the newest row wins.
  ws.write_file("a", "1");
  const std::string t3 = snapshot("run-a");
  const std::string third = snapshot_id_of_last();
  ASSERT_EQ(t1, t3);

  const Json timeline = result("get_timeline", Json::object());
  ASSERT_EQ(timeline.value("count", 0), 3);
  ASSERT_EQ(timeline["snapshots"].size(), 3u);
  // The fraction has no digits or exactly 3, 6 or 9, and the offset is spelled +00:00, not Z.
  constexpr std::string_view created =
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)";
  for (const auto& s : timeline["snapshots"]) {
    EXPECT_TRUE(full_match(s.value("created_at", ""), created)) << s.dump();
    EXPECT_EQ(s["description"], "") << "createSnapshot stores an empty description";
  }
  EXPECT_EQ(timeline["snapshots"][0]["id"], third);  // newest first
  EXPECT_EQ(timeline["snapshots"][2]["id"], first);
  EXPECT_EQ(result("get_timeline", {{"limit", 0}}), Json::parse(R"({"count":0,"snapshots":[]})"));
  // Params by position: one row after skipping one. The order is run-a, run-b, run-a, so the page
  // holds run-b.
  const Json page = result("get_timeline", {1, 1});
  ASSERT_EQ(page["snapshots"].size(), 1u);
  EXPECT_EQ(page["snapshots"][0]["agent_run_id"], "run-b");
  // Counts past the signed 64-bit range are clamped, not wrapped: a huge limit keeps every row,
  // a huge offset skips every row.
  const std::uint64_t huge = 18446744073709551615ull;
  EXPECT_EQ(result("get_timeline", {{"limit", huge}}).value("count", 0), 3);
  // The fallback is -1 because 0 is the expected answer, and a missing count must not pass for it.
  EXPECT_EQ(result("get_timeline", {{"offset", huge}}).value("count", -1), 0);

  // By agent run: every row, oldest first, limit ignored.
  const Json by_run = result("get_timeline", {{"agent_run_id", "run-a"}, {"limit", 1}});
  ASSERT_EQ(by_run.value("count", 0), 2);
  EXPECT_EQ(by_run["snapshots"][0]["id"], first);
  EXPECT_EQ(by_run["snapshots"][1]["id"], third);

  // By id; by tree the newest row with it; an id that misses is not retried by tree.
  EXPECT_EQ(result("get_snapshot", {{"id", first}}), timeline["snapshots"][2]);
  EXPECT_EQ(result("get_snapshot", {{"tree_hash", t1}})["id"], third);
  expect_error("get_snapshot", {{"id", "ghost"}, {"tree_hash", t1}}, -32030,
               "Snapshot not found: ghost");
  expect_error("get_snapshot", {{"tree_hash", "ghost"}}, -32030, "Snapshot not found: ghost");
  // A negative limit is refused while the params are read, unlike the huge values above, which are
  // clamped.
  expect_error("get_timeline", {{"limit", -1}}, -32700,
               "JSON error: invalid value: integer `-1`, expected u64");
}

TEST_F(TimelineTest, SnapshotObjectsRenderStoredTimesInUtc) {
  snapshot();  // opens the database with its schema
  // Written straight into the table to get a time with a +02:00 offset and one fraction digit, and
  // a row whose run and description are NULL.
  sqlite(db(),
         "INSERT INTO snapshots (id, tree_hash, created_at) VALUES "
         "('old', '4b825dc642cb6eb9a060e54bf8d69288fbee4904', '2024-01-02T03:04:05.5+02:00')");
  // 03:04:05.5 at +02:00 is 01:04:05.5 in UTC, and the fraction is padded to three digits. NULL
  // columns appear as null instead of being dropped.
  EXPECT_EQ(result("get_snapshot", {{"id", "old"}}),
            Json::parse(R"({"agent_run_id":null,"created_at":"2024-01-02T01:04:05.500+00:00",)"
                        R"("description":null,"id":"old",)"
                        R"("tree_hash":"4b825dc642cb6eb9a060e54bf8d69288fbee4904"})"));
}

TEST_F(TimelineTest, RestoreSnapshotBringsTheWorkspaceBack) {
  ws.write_file("keep.txt", "v1\n");
  ws.write_file("dir/f.txt", "f\n");
  const std::string t1 = snapshot();
  // From here the workspace differs from t1 in three ways, one file changed, one added and one
  // removed, so the restore has to rewrite, delete and recreate.
  ws.write_file("keep.txt", "v2\n");
  ws.write_file("extra.txt", "x\n");
  std::filesystem::remove(ws.path() / "dir" / "f.txt");

  // Params that do not read change nothing.
  expect_error("restore_snapshot", {{"tree_hash", t1}}, -32700,
               "JSON error: missing field `context`");
  expect_error("restore_snapshot", {{"tree_hash", t1}, {"context", Json::object()}}, -32700,
               "JSON error: missing field `agent_run_id`");
  expect_error("restore_snapshot", {t1}, -32700,
               "JSON error: invalid length 1, expected struct Params with 2 elements");
  // These params do read, but the tree id does not parse. This too has to fail before a file is
  // touched, which the next two checks confirm.
  expect_error("restore_snapshot", {{"tree_hash", "q"}, {"context", {{"agent_run_id", "x"}}}},
               -32600, "Invalid operation: Invalid OID: q");
  EXPECT_EQ(read("keep.txt"), "v2\n");
  EXPECT_TRUE(std::filesystem::exists(ws.path() / "extra.txt"));

  const std::string rows_before = sqlite(db(), "SELECT count(*) FROM snapshots");
  // The parentheses around Json{...} are needed because the macro would otherwise split its
  // arguments at the commas inside the braces.
  EXPECT_EQ(result("restore_snapshot", {{"tree_hash", t1}, {"context", {{"agent_run_id", "x"}}}}),
            (Json{{"current_snapshot", t1}, {"restored_to", t1}, {"success", true}}));
  EXPECT_EQ(read("keep.txt"), "v1\n");
  EXPECT_EQ(read("dir/f.txt"), "f\n");
  EXPECT_FALSE(std::filesystem::exists(ws.path() / "extra.txt"));
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM snapshots"), rows_before) << "no row is written";

  // The given text is echoed, whatever its case.
  std::string upper = t1;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Json again = result("restore_snapshot", {upper, {{"agent_run_id", "x"}}});
  EXPECT_EQ(again["restored_to"], upper);
  // current_snapshot carries the id in its usual lower case, even though the request spelled it in
  // capitals.
  EXPECT_EQ(again["current_snapshot"], t1);
}

TEST_F(TimelineTest, GetFileAtSnapshot) {
  // The length is given because the text begins with a zero byte, at which a plain C string would
  // end. The byte 0xFF cannot occur in UTF-8, so this file can be read only as base64.
  ws.write_file("bin", std::string("\x00\xff\x10", 3));
  ws.write_file("a.txt", "h\xC3\xA9llo\n");
  ws.write_file("empty", "");
  const std::string t = snapshot();
  struct Case {
    Json params;
    Json expected;
  };
  // The bytes 00 FF 10 split into the six-bit values 0, 15, 60 and 16, which base64 writes as
  // AP8Q. The encoding name is matched by case: "BASE64" is no error but falls back to utf8, as
  // does leaving it out.
  const std::vector<Case> cases = {
      {{{"tree_hash", t}, {"file_path", "bin"}, {"encoding", "base64"}},
       {{"content", "AP8Q"}, {"encoding", "base64"}, {"file_path", "bin"}, {"tree_hash", t}}},
      {{t, "a.txt"},
       {{"content", "h\xC3\xA9llo\n"},
        {"encoding", "utf8"},
        {"file_path", "a.txt"},
        {"tree_hash", t}}},
      {{{"tree_hash", t}, {"file_path", "a.txt"}, {"encoding", "BASE64"}},
       {{"content", "h\xC3\xA9llo\n"},
        {"encoding", "utf8"},
        {"file_path", "a.txt"},
        {"tree_hash", t}}},
      {{t, "empty", "base64"},
       {{"content", ""}, {"encoding", "base64"}, {"file_path", "empty"}, {"tree_hash", t}}},
  };
  for (const auto& c : cases) EXPECT_EQ(result("get_file_at_snapshot", c.params), c.expected);

  struct Failure {
    Json params;
    std::int64_t code;
    std::string message;
  };
  // Only encoding may be left out, so two positions are enough but one is not. A path whose parent
  // directory is missing gives the same error as a missing file, with the full path in it.
  const std::vector<Failure> failures = {
      {{{"tree_hash", t}, {"file_path", "bin"}},
       -32600,
       "Invalid operation: File is not valid UTF-8"},
      {{{"tree_hash", t}, {"file_path", "nope/x"}}, -32060, "File not found: nope/x"},
      {{t}, -32700, "JSON error: invalid length 1, expected struct Params with 3 elements"},
      {{t, "a.txt", "utf8", 1},
       -32700,
       "JSON error: invalid length 4, expected fewer elements in array"},
      {{{"file_path", "a.txt"}}, -32700, "JSON error: missing field `tree_hash`"},
  };
  for (const auto& f : failures) expect_error("get_file_at_snapshot", f.params, f.code, f.message);
}

TEST_F(TimelineTest, RepositoryFailuresShowTheFixedDatabaseError) {
  // Makes sure the schema exists, since the rename below needs a table to work on.
  snapshot();
  sqlite(db(), "ALTER TABLE snapshots RENAME TO snapshots_gone");
  const std::string fixed = "Execute returned results - did you mean to call query?";
  // Each request has to look up a row, so each meets the missing table. In the diff, to_hash "a"
  // is no valid id either, but the old side is resolved first and fails there.
  for (const auto& [method, params] : std::vector<std::pair<std::string, Json>>{
           {"get_snapshot", {{"id", "a"}}},
           {"get_timeline", Json::object()},
           {"diff_snapshots", {{"from_snapshot", "a"}, {"to_hash", "a"}}}}) {
    const Json e = error(method, params);
    EXPECT_EQ(e.value("code", 0), -32002) << method;
    EXPECT_NE(e.value("message", "").find(fixed), std::string::npos) << method << e.dump();
    // SQLite's own message must not reach the caller; the fixed text stands in its place.
    EXPECT_EQ(e.value("message", "").find("no such table"), std::string::npos) << e.dump();
  }
}

}  // namespace
}  // namespace zv::e2e
