// Deleting, pruning, checking out, merging, browsing and recovery-checking snapshots through the
// real engine binary; rows, references and objects checked with the real sqlite3 and git.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

// Twelve numbered lines, line `changed` (1-based) replaced by `text` when given.
std::string twelve_lines(int changed = 0, const std::string& text = "") {
  std::string out;
  for (int i = 1; i <= 12; ++i) out += (i == changed ? text : "line " + std::to_string(i)) + "\n";
  return out;
}

// SetUp starts an engine on an empty workspace before each test. The sqlite checks use connections
// of their own while it runs, so they see only what the engine has already committed to the
// database.
class SnapshotLifecycleE2eTest : public ::testing::Test {
 protected:
  fs::path ws() const { return dir.path() / "ws"; }
  fs::path data() const { return ws() / ".ostrel"; }
  fs::path shadow() const { return data() / "shadow"; }
  fs::path db() const { return data() / "zevirodev.db"; }

  // emplace destroys the process held before, if there is one, and then starts the new one, so two
  // engines never share the workspace. When the assertion fails inside SetUp, gtest skips the test
  // body; when a test calls start() itself, the body goes on.
  void start(std::vector<std::string> extra = {"--remote"}) {
    fs::create_directories(ws());
    engine.emplace(EngineProcess::in_workspace(ws(), std::move(extra)));
    // The first answer proves the database and schema are in place.
    ASSERT_TRUE(call("fs_exists", {{"path", "."}}).contains("result"));
  }
  void SetUp() override { start(); }

  // Returns the whole answer, error or result. Use result() where an error should fail the test.
  Json call(std::string_view method, const Json& params) { return engine->request(method, params); }
  Json result(std::string_view method, const Json& params) {
    return expect_result(*engine, method, params);
  }
  // Compares the whole error object, so an extra field fails too. An answer without an error turns
  // into a JSON null and fails the comparison instead of throwing.
  void expect_error(std::string_view method, const Json& params, int code,
                    const std::string& message) {
    const Json response = call(method, params);
    EXPECT_EQ(response.value("error", Json()), Json({{"code", code}, {"message", message}}))
        << method << " " << params.dump() << " -> " << response.dump();
  }

  std::string snapshot(const std::string& thread = "t1") {
    return result("createSnapshot", {{"agent_run_id", "r1"}, {"thread_id", thread}})["snapshot_id"];
  }
  std::string q(const std::string& sql) { return sqlite(db(), sql); }
  std::string deleted_at(const std::string& id) {
    // quote() prints a null as the word NULL and a time in single quotes. Without it a null would
    // come out as empty text, and the expected values in the tests would not match.
    return q("SELECT quote(deleted_at) FROM snapshots WHERE id = '" + id + "'");
  }
  std::string snapshot_refs() {
    return git(shadow(), {"for-each-ref", "--format=%(refname)", "refs/snapshots/"});
  }
  // A plain substring search over the listed names: an id that is part of another snapshot's id
  // would match as well.
  bool has_ref_for(const std::string& id) { return snapshot_refs().find(id) != std::string::npos; }
  // Counts files at any depth, packs as well as loose objects. Equal counts before and after a
  // request show that it stored nothing new.
  std::size_t object_count() {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(shadow() / "objects")) {
      n += e.is_regular_file() ? 1 : 0;
    }
    return n;
  }

  // Must stay above engine: members are destroyed in reverse order, so the process object goes
  // before its directory.
  TempDir dir;
  std::optional<EngineProcess> engine;
};

TEST_F(SnapshotLifecycleE2eTest, DeleteDropsTheReferenceAndMarksTheRow) {
  const Json unknown = call("deleteSnapshot", {{"snapshot_id", "nope"}});
  // The request id is copied from the answer because request() chooses it. Comparing the full
  // response shows that an unknown snapshot is answered just like a known one.
  EXPECT_EQ(unknown,
            Json({{"id", unknown["id"]}, {"jsonrpc", "2.0"}, {"result", {{"deleted", true}}}}));
  EXPECT_EQ(q("SELECT count(*) FROM snapshots"), "0");
  expect_error("deleteSnapshot", Json::object(), -32700, "JSON error: missing field `snapshot_id`");
  expect_error("deleteSnapshot", Json(), -32700,
               "JSON error: invalid type: null, expected struct SnapshotIdParam");

  dir.write_file("ws/a.txt", "a");
  const std::string s = snapshot();
  // The files have not changed, so both snapshots hold the same tree. Each still has its own
  // reference, and deleting one must not touch the other's.
  const std::string kept = snapshot();
  EXPECT_EQ(result("deleteSnapshot", {{"snapshot_id", s}}), Json({{"deleted", true}}));
  EXPECT_FALSE(has_ref_for(s));
  EXPECT_TRUE(has_ref_for(kept));
  // The single quotes belong to the pattern, since deleted_at() returns the quoted form. This is
  // SQLite's own time layout, with a space and whole seconds, unlike the engine's created_at.
  constexpr std::string_view sqlite_time =
      "'[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'";
  EXPECT_TRUE(full_match(deleted_at(s), sqlite_time)) << deleted_at(s);
  EXPECT_EQ(deleted_at(kept), "NULL");
  // Lookups ignore the mark: the row still answers and can still be browsed.
  EXPECT_TRUE(call("get_snapshot", {{"id", s}}).contains("result"));
  // Deleting drops the reference but not the objects, so the content can still be read from the
  // tree.
  EXPECT_EQ(
      result("browseSnapshot", {{"snapshot_id", s},
                                {"command", {{"type", "readFile"}, {"path", "a.txt"}}}})["content"],
      "a");

  // Deleting again marks the row anew, also when its reference is long gone.
  q("UPDATE snapshots SET deleted_at = '2000-01-01 00:00:00' WHERE id = '" + s + "'");
  EXPECT_EQ(result("deleteSnapshot", Json::array({s})), Json({{"deleted", true}}));
  EXPECT_TRUE(full_match(deleted_at(s), sqlite_time)) << deleted_at(s);
  EXPECT_NE(deleted_at(s), "'2000-01-01 00:00:00'");
}

TEST_F(SnapshotLifecycleE2eTest, PruneSparesTheNewestOfTheThread) {
  std::vector<std::string> ids;
  // Pushed in order of creation, so ids[0] is the oldest. The later checks rely on this order.
  for (int i = 0; i < 5; ++i) ids.push_back(snapshot("tp"));
  const std::string other = snapshot("elsewhere");

  EXPECT_EQ(result("pruneSnapshots", {{"thread_id", "tp"}, {"keep_count", 5}}),
            Json({{"pruned_count", 0}, {"pruned_ids", Json::array()}}));
  // Five snapshots less the two newest leaves three, and they are listed oldest first.
  EXPECT_EQ(result("pruneSnapshots", {{"thread_id", "tp"}, {"keep_count", 2}}),
            Json({{"pruned_count", 3}, {"pruned_ids", {ids[0], ids[1], ids[2]}}}));
  for (int i = 0; i < 5; ++i) {
    // Reference and mark must agree: indexes 0 to 2 have lost the reference and carry the mark, 3
    // and 4 the reverse.
    EXPECT_EQ(has_ref_for(ids[i]), i >= 3) << i;
    EXPECT_EQ(deleted_at(ids[i]) == "NULL", i >= 3) << i;
  }
  EXPECT_TRUE(has_ref_for(other));
  // A thread is a bound value, never part of the SQL text.
  EXPECT_EQ(result("pruneSnapshots", {{"thread_id", "' OR 1=1 --"}}),
            Json({{"pruned_count", 0}, {"pruned_ids", Json::array()}}));
}

TEST_F(SnapshotLifecycleE2eTest, PruneWithoutFiltersSparesImportedAndCommittedTrees) {
  // Taken while the workspace is empty, so its tree differs from the later ones and it can only be
  // spared because of its import row.
  const std::string imported = snapshot();
  dir.write_file("ws/a.txt", "a");
  const std::string committed = snapshot();
  const std::string same_tree = snapshot();  // its tree is the committed one's
  dir.write_file("ws/a.txt", "b");
  const std::string plain = snapshot();
  // The protected state is made of rows alone. The commit row copies the tree hash of one
  // snapshot, so same_tree, which has no commit of its own, is spared only if the engine compares
  // trees and not snapshot ids.
  q("INSERT INTO snapshot_imports (id, snapshot_id, import_method, imported_at) VALUES "
    "('i1', '" +
    imported +
    "', 'bundle', '2024-01-01T00:00:00+00:00');"
    "INSERT INTO commits (id, commit_hash, tree_hash, thread_id, message, environment_id, "
    "created_at) SELECT 'c1', 'h1', tree_hash, 't1', 'm', 'env-test', "
    "'2024-01-01T00:00:00+00:00' FROM snapshots WHERE id = '" +
    committed + "';");

  // Params that are there but do not read prune nothing.
  const Json bad[] = {
      {{"keep_count", "2"}},
      {{"keep_count", -1}},
      {{"max_age_hours", 1.5}},
      {{"thread_id", 7}},
      Json::array({nullptr}),
      Json("all"),
      Json::array({nullptr, nullptr, nullptr, nullptr}),
  };
  // Reading a bad filter as no filter would prune the unprotected snapshot, which the count after
  // the loop would show. The array of four nulls is refused for its length: three nulls are
  // accepted further down.
  for (const auto& params : bad) {
    EXPECT_EQ(call("pruneSnapshots", params)["error"]["code"], -32700) << params.dump();
  }
  expect_error("pruneSnapshots", {{"keep_count", "2"}}, -32700,
               "JSON error: invalid type: string \"2\", expected u64");
  EXPECT_EQ(q("SELECT count(*) FROM snapshots WHERE deleted_at IS NOT NULL"), "0");

  EXPECT_EQ(result("pruneSnapshots", Json()), Json({{"pruned_count", 1}, {"pruned_ids", {plain}}}));
  for (const auto& id : {imported, committed, same_tree}) {
    EXPECT_EQ(deleted_at(id), "NULL");
    EXPECT_TRUE(has_ref_for(id));
  }
  // Null params, an empty object and an array of nulls all mean no filters; pruned rows are
  // not chosen again.
  const std::string later = snapshot();
  // Nothing was written since the pruned snapshot was taken, so this one has the same tree. It is
  // pruned in its own right, by id.
  EXPECT_EQ(result("pruneSnapshots", Json::object())["pruned_ids"], Json::array({later}));
  EXPECT_EQ(result("pruneSnapshots", Json::array({nullptr, nullptr, nullptr}))["pruned_count"], 0);
  // Sent as text, so the request holds a literal null for its params.
  const Json null_params =
      engine->request_line(R"({"jsonrpc":"2.0","method":"pruneSnapshots","params":null,"id":99})");
  EXPECT_EQ(null_params["result"]["pruned_count"], 0) << null_params.dump();
}

// Another connection holding the database's write lock for its lifetime: every write the
// engine tries waits on it.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const fs::path& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    // IMMEDIATE takes the write lock at once. A plain BEGIN would take no lock until its first
    // statement, and the engine could still write.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~HeldWriteLock() {
    // Nothing was changed in the transaction; ending it is what lets other writers go on.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  // A copy would roll back and close the same connection a second time.
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(SnapshotLifecycleE2eTest, APruneCutShortLeavesAtMostOneBatchOutOfStep) {
  const std::string s = snapshot();
  // 1,200 more snapshots of the same tree, each with a reference of its own.
  constexpr int kMore = 1200;
  // The recursive query counts from 1 to 1200 and copies the one real row under the ids p0001 to
  // p1200, with times one second apart: row 1200 gets 00:20:00. Each copy names its own reference,
  // which does not exist until the next step.
  q("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
    std::to_string(kMore) +
    ") INSERT INTO snapshots (id, tree_hash, created_at, agent_run_id, environment_id, git_ref, "
    "thread_id) SELECT printf('p%04d', i), tree_hash, "
    "printf('2024-01-01T%02d:%02d:%02d+00:00', i / 3600, i / 60 % 60, i % 60), agent_run_id, "
    "environment_id, printf('refs/snapshots/p%04d', i), thread_id FROM n, snapshots WHERE id = '" +
    s + "'");
  const std::string tree = q("SELECT tree_hash FROM snapshots WHERE id = '" + s + "'");
  // The same count prints one "create" command for each reference, all pointing at the shared
  // tree. The newline added at the end finishes the last command.
  const std::string updates =
      q("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kMore) + ") SELECT printf('create refs/snapshots/p%04d " + tree +
        "', i) FROM n") +
      "\n";
  // One git process creates all the references from its input, which spares 1,200 separate runs.
  const CommandOutput made =
      run_program({"git", "--git-dir=" + shadow().string(), "update-ref", "--stdin"}, {}, updates);
  ASSERT_TRUE(made.status.ok()) << made.err;
  const auto ref_count = [&] { return split_lines(snapshot_refs()).size(); };
  // The 1,200 copies and the snapshot they were copied from.
  const std::size_t all = kMore + 1;
  ASSERT_EQ(ref_count(), all);

  {
    // The engine is killed while the database keeps its rows from being marked.
    const HeldWriteLock lock(db());
    // Sent without waiting for an answer, because the prune cannot mark its rows while the lock is
    // held.
    engine->send(R"({"jsonrpc":"2.0","method":"pruneSnapshots","params":null,"id":"p"})");
    std::size_t seen = all;
    int steady = 0;
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    // Waits until references have gone and the count then stands still for five checks in a row,
    // about half a second. Readings of 1201, 1000, 1000 leave steady at 0, 0 and 1. Counts equal
    // to the starting number are ignored, since the prune may not have begun. The time limit ends
    // the loop if nothing happens, and the check that some rows are out of step then fails.
    while (steady < 5 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::size_t now = ref_count();
      steady = now < all && now == seen ? steady + 1 : 0;
      seen = now;
    }
    ::kill(engine->pid(), SIGKILL);
    // The process must be gone before the block ends and the lock is released. Otherwise it could
    // still mark its rows, and the half-finished state would be lost.
    engine->wait_exit();
  }
  const auto present = split_lines(snapshot_refs());
  const std::set<std::string> refs(present.begin(), present.end());
  std::size_t out_of_step = 0;
  // Rows not marked although their reference is gone: the one mismatch that is allowed, since the
  // next prune still finds and marks them.
  for (const auto& ref : split_lines(q("SELECT git_ref FROM snapshots WHERE deleted_at IS NULL"))) {
    out_of_step += refs.contains(ref) ? 0 : 1;
  }
  // The opposite mismatch is never allowed. A marked row is not chosen again, so a reference left
  // behind it would stay for good. This holds because references are removed before the rows are
  // marked.
  for (const auto& ref :
       split_lines(q("SELECT git_ref FROM snapshots WHERE deleted_at IS NOT NULL"))) {
    EXPECT_FALSE(refs.contains(ref)) << ref;
  }
  // At least one such row proves that the kill landed between the two steps. With none, the bound
  // below would hold without testing anything.
  EXPECT_GT(out_of_step, 0u);
  EXPECT_LE(out_of_step, 300u) << "a prune goes a few hundred snapshots at a time";

  // The next prune takes the rows whose references are already gone along with the rest.
  start();
  // The lock kept the first prune from marking anything, so all 1,201 rows are still open and
  // counted here, including those whose reference is already gone.
  EXPECT_EQ(result("pruneSnapshots", Json())["pruned_count"], all);
  EXPECT_EQ(snapshot_refs(), "");
  EXPECT_EQ(q("SELECT count(*) FROM snapshots WHERE deleted_at IS NULL"), "0");
}

TEST_F(SnapshotLifecycleE2eTest, PruneByAgeComparesInstants) {
  const std::string old_one = snapshot();
  const std::string recent = snapshot();
  // Written the way the engine writes times: "T", nine fraction digits, a numeric offset.
  const auto minutes_ago = [&](const std::string& id, int minutes) {
    // The layout is what the test turns on. Compared as text with SQLite's "2024-01-01 11:00:00",
    // a time of "2024-01-01T10:55:00" would look later, because "T" sorts after a space, and an
    // old row would be kept.
    q("UPDATE snapshots SET created_at = strftime('%Y-%m-%dT%H:%M:%S', 'now', '-" +
      std::to_string(minutes) + " minutes') || '.123456789+00:00' WHERE id = '" + id + "'");
  };
  // The two ages lie on either side of the one-hour limit, with five minutes to spare so that a
  // slow run does not change the outcome.
  minutes_ago(old_one, 65);
  minutes_ago(recent, 55);
  EXPECT_EQ(result("pruneSnapshots", {{"max_age_hours", 1}}),
            Json({{"pruned_count", 1}, {"pruned_ids", {old_one}}}));
  // Zero hours: everything created before this second.
  EXPECT_EQ(result("pruneSnapshots", {{"max_age_hours", 0}})["pruned_ids"][0], recent);
}

TEST_F(SnapshotLifecycleE2eTest, CheckoutMakesTheWorkspaceMatchTheSnapshot) {
  dir.write_file("ws/a.txt", "a1");
  dir.write_file("ws/sub/b.txt", "b1");
  dir.write_file("ws/node_modules/m.js", "m1");
  const std::string s = snapshot();
  const std::string tree = q("SELECT tree_hash FROM snapshots WHERE id = '" + s + "'");
  // From here the workspace differs from the snapshot in four ways: a changed file, an added one,
  // a change under node_modules and a removed file.
  dir.write_file("ws/a.txt", "a2");
  dir.write_file("ws/extra.txt", "x");
  dir.write_file("ws/node_modules/m.js", "m2");
  fs::remove(ws() / "sub" / "b.txt");

  // A safety snapshot taken for a refused request would raise this count.
  const std::string before = q("SELECT count(*) FROM snapshots");
  struct Case {
    Json params;
    std::string message;
  };
  // In the array form the first element is the type and the rest are its fields, so ["replace"]
  // has length 0. That case also names an unknown snapshot and still gets the params error: the
  // params are read in full before the snapshot is looked up.
  const Case bad[] = {
      {{{"strategy", {{"type", "revert"}}}}, "JSON error: missing field `snapshot_id`"},
      {{{"snapshot_id", s}}, "JSON error: missing field `strategy`"},
      {{{"snapshot_id", s}, {"strategy", nullptr}},
       "JSON error: invalid type: null, expected internally tagged enum CheckoutStrategy"},
      {{{"snapshot_id", s}, {"strategy", Json::object()}}, "JSON error: missing field `type`"},
      {{{"snapshot_id", s}, {"strategy", {{"type", "restore"}}}},
       "JSON error: unknown variant `restore`, expected `revert` or `replace`"},
      {{{"snapshot_id", s}, {"strategy", {{"type", "replace"}}}},
       "JSON error: missing field `agent_run_id`"},
      {{{"snapshot_id", "nope"}, {"strategy", Json::array({"replace"})}},
       "JSON error: invalid length 0, expected struct variant CheckoutStrategy::Replace with 1 "
       "element"},
  };
  for (const auto& c : bad) expect_error("checkoutSnapshot", c.params, -32700, c.message);
  expect_error("checkoutSnapshot", {{"snapshot_id", "nope"}, {"strategy", {{"type", "revert"}}}},
               -32030, "Snapshot not found: nope");
  EXPECT_EQ(q("SELECT count(*) FROM snapshots"), before);
  EXPECT_EQ(read_bytes(ws() / "a.txt"), "a2");

  const Json out =
      result("checkoutSnapshot",
             {{"snapshot_id", s}, {"strategy", {{"type", "replace"}, {"agent_run_id", "r1"}}}});
  // Must stop the test here, since converting a null to a string on the next line would throw.
  ASSERT_TRUE(out["safety_snapshot_id"].is_string()) << out.dump();
  const std::string safety = out["safety_snapshot_id"];
  EXPECT_EQ(out, Json({{"restored_tree_hash", tree}, {"safety_snapshot_id", safety}}));
  EXPECT_EQ(read_bytes(ws() / "a.txt"), "a1");
  EXPECT_EQ(read_bytes(ws() / "sub" / "b.txt"), "b1");
  // A checkout also removes files that the snapshot does not have.
  EXPECT_FALSE(fs::exists(ws() / "extra.txt"));
  // node_modules is left out of snapshots, so the checkout neither restores m1 nor deletes the
  // file.
  EXPECT_EQ(read_bytes(ws() / "node_modules" / "m.js"), "m2");
  // The safety snapshot holds the state before the checkout; no thread given, so the run's.
  EXPECT_EQ(q("SELECT description || '|' || tags || '|' || thread_id FROM snapshots WHERE id = '" +
              safety + "'"),
            "Auto-snapshot before checkout|[\"auto-safety\"]|r1");
  // The file removed from the workspace can still be read from the safety snapshot.
  EXPECT_EQ(result("browseSnapshot",
                   {{"snapshot_id", safety},
                    {"command", {{"type", "readFile"}, {"path", "extra.txt"}}}})["content"],
            "x");

  dir.write_file("ws/a.txt", "a3");
  // Revert takes no safety snapshot, so the a3 just written is gone afterwards.
  EXPECT_EQ(result("checkoutSnapshot", {{"snapshot_id", s}, {"strategy", Json::array({"revert"})}}),
            Json({{"restored_tree_hash", tree}, {"safety_snapshot_id", nullptr}}));
  EXPECT_EQ(read_bytes(ws() / "a.txt"), "a1");
}

TEST_F(SnapshotLifecycleE2eTest, MergeCarriesTheSnapshotsChangeIntoTheWorkspace) {
  dir.write_file("ws/f.txt", twelve_lines());
  // The length is given because the content starts with a NUL, which would end a plain literal at
  // once.
  dir.write_file("ws/bin.dat", std::string("\x00\xff\x01", 3));
  const std::string base = snapshot();
  dir.write_file("ws/f.txt", twelve_lines(1, "snapshot's line 1"));
  // Eleven bytes with CR LF, a NUL and invalid UTF-8, so any handling as text on the way would
  // change them.
  const std::string bytes("\x89PNG\r\n\x1a\n\x00\xfe\xff", 11);
  dir.write_file("ws/bin.dat", bytes);
  const std::string s = snapshot();
  dir.write_file("ws/f.txt", twelve_lines(10, "workspace's line 10"));
  dir.write_file("ws/bin.dat", std::string("\x00\xff\x01", 3));

  const Json strategy = {{"type", "toCurrentCode"}, {"base_snapshot_id", base}};
  const Json checked =
      result("checkSnapshotConflicts", {{"snapshot_id", s}, {"strategy", strategy}});
  EXPECT_EQ(checked["has_conflicts"], false);
  EXPECT_EQ(read_bytes(ws() / "bin.dat"), std::string("\x00\xff\x01", 3));  // never written

  const Json merged = result("mergeSnapshot", {{"snapshot_id", s}, {"strategy", strategy}});
  // The tree must be the one the check reported: both requests work out the same merge and only
  // this one writes it out.
  EXPECT_EQ(merged, Json({{"applied_to_workspace", true},
                          {"conflicts", Json::array()},
                          {"is_clean", true},
                          {"merged_tree_hash", checked["merged_tree_hash"]}}));
  std::string want = twelve_lines(1, "snapshot's line 1");
  want.replace(want.find("line 10"), 7, "workspace's line 10");
  EXPECT_EQ(read_bytes(ws() / "f.txt"), want);
  EXPECT_EQ(read_bytes(ws() / "bin.dat"), bytes);
  // A new snapshot of the workspace has the merged tree, so the files on disk are exactly what the
  // answer named.
  EXPECT_EQ(result("createSnapshot", {{"agent_run_id", "r1"}})["tree_hash"],
            merged["merged_tree_hash"]);
}

TEST_F(SnapshotLifecycleE2eTest, AConflictIsReportedAndLeavesTheWorkspaceAlone) {
  dir.write_file("ws/f.txt", twelve_lines());
  const std::string base = snapshot();
  dir.write_file("ws/f.txt", twelve_lines(3, "theirs"));
  const std::string s = snapshot();
  dir.write_file("ws/f.txt", twelve_lines(3, "ours"));

  // The array form of the strategy: the type first, then the base snapshot.
  const Json strategy = Json::array({"toCurrentCode", base});
  const Json merged = result("mergeSnapshot", {{"snapshot_id", s}, {"strategy", strategy}});
  // The three versions are returned as whole files, without conflict markers. "Ours" is the
  // workspace and "theirs" the snapshot being merged.
  const Json conflicts = Json::array({{{"ancestor_content", twelve_lines()},
                                       {"conflict_type", "content"},
                                       {"ours_content", twelve_lines(3, "ours")},
                                       {"path", "f.txt"},
                                       {"theirs_content", twelve_lines(3, "theirs")}}});
  EXPECT_EQ(merged, Json({{"applied_to_workspace", false},
                          {"conflicts", conflicts},
                          {"is_clean", false},
                          {"merged_tree_hash", ""}}));
  EXPECT_EQ(read_bytes(ws() / "f.txt"), twelve_lines(3, "ours"));
  EXPECT_EQ(result("checkSnapshotConflicts", {{"snapshot_id", s}, {"strategy", strategy}}),
            Json({{"conflicts", conflicts}, {"has_conflicts", true}, {"merged_tree_hash", ""}}));

  // Against another snapshot the workspace is never written, clean or not.
  const Json with_base = {
      {"type", "withBaseSnapshot"}, {"other_snapshot_id", base}, {"base_snapshot_id", base}};
  // The other side is the base itself and so brings no change. The result must therefore be the
  // snapshot's own tree.
  const Json other = result("mergeSnapshot", {{"snapshot_id", s}, {"strategy", with_base}});
  EXPECT_EQ(other["is_clean"], true);
  EXPECT_EQ(other["applied_to_workspace"], false);
  EXPECT_EQ(other["merged_tree_hash"], q("SELECT tree_hash FROM snapshots WHERE id = '" + s + "'"));
  EXPECT_EQ(read_bytes(ws() / "f.txt"), twelve_lines(3, "ours"));
}

TEST_F(SnapshotLifecycleE2eTest, MergeParamsAndUnknownIdsChangeNothing) {
  dir.write_file("ws/f.txt", "f");
  const std::string s = snapshot();
  dir.write_file("ws/f.txt", "changed, so a workspace tree would be a new object");
  // Counted after the file was changed: capturing the workspace for a merge would store a new blob
  // and tree and raise the number.
  const std::size_t objects = object_count();
  struct Case {
    Json params;
    int code;
    std::string message;
  };
  // The rows with several unknown ids fix the order of the lookups: the snapshot first, then the
  // base, then the other one. With both "nob" and "noo" unknown, the error names "nob".
  const Case cases[] = {
      {{{"strategy", nullptr}}, -32700, "JSON error: missing field `snapshot_id`"},
      {{{"snapshot_id", s}, {"strategy", nullptr}},
       -32700,
       "JSON error: invalid type: null, expected internally tagged enum MergeStrategy"},
      {{{"snapshot_id", s}, {"strategy", {{"type", "x"}}}},
       -32700,
       "JSON error: unknown variant `x`, expected `toCurrentCode` or `withBaseSnapshot`"},
      {{{"snapshot_id", s}, {"strategy", {{"type", "withBaseSnapshot"}}}},
       -32700,
       "JSON error: missing field `other_snapshot_id`"},
      {{{"snapshot_id", s}, {"strategy", Json::array({"withBaseSnapshot", s})}},
       -32700,
       "JSON error: invalid length 1, expected struct variant MergeStrategy::WithBaseSnapshot "
       "with 2 elements"},
      {{{"snapshot_id", s}, {"strategy", {{"type", "toCurrentCode"}, {"base_snapshot_id", "nob"}}}},
       -32030,
       "Snapshot not found: nob"},
      {{{"snapshot_id", "nos"},
        {"strategy", {{"type", "toCurrentCode"}, {"base_snapshot_id", "nob"}}}},
       -32030,
       "Snapshot not found: nos"},
      {{{"snapshot_id", s},
        {"strategy",
         {{"type", "withBaseSnapshot"},
          {"other_snapshot_id", "noo"},
          {"base_snapshot_id", "nob"}}}},
       -32030,
       "Snapshot not found: nob"},
      {{{"snapshot_id", s},
        {"strategy",
         {{"type", "withBaseSnapshot"}, {"other_snapshot_id", "noo"}, {"base_snapshot_id", s}}}},
       -32030,
       "Snapshot not found: noo"},
  };
  // Both methods must refuse the same params in the same words, so they share one table.
  for (const char* method : {"mergeSnapshot", "checkSnapshotConflicts"}) {
    for (const auto& c : cases) expect_error(method, c.params, c.code, c.message);
  }
  EXPECT_EQ(object_count(), objects);
  EXPECT_EQ(read_bytes(ws() / "f.txt"), "changed, so a workspace tree would be a new object");
}

TEST_F(SnapshotLifecycleE2eTest, BrowseReadsFilesAndListsDirectories) {
  dir.write_file("ws/a.txt", std::string("f\xffo", 3));
  dir.write_file("ws/src/main.rs", "fn main() {}\n");
  const std::string s = snapshot();
  const std::size_t objects = object_count();

  const auto browse = [&](const Json& command) {
    return call("browseSnapshot", {{"snapshot_id", s}, {"command", command}});
  };
  // The byte FF is not valid UTF-8 and cannot stand in JSON text. It comes back as U+FFFD, the
  // three bytes EF BF BD, so the content returned can differ from the stored file.
  EXPECT_EQ(browse({{"type", "readFile"}, {"path", "a.txt"}})["result"],
            Json({{"content", "f\xef\xbf\xbdo"}, {"path", "a.txt"}, {"type", "fileContent"}}));
  EXPECT_EQ(browse(Json::array({"readFile", "src/main.rs"}))["result"]["content"],
            "fn main() {}\n");
  // Each entry is a pair of a name and whether it is a directory.
  const Json root = {
      {"entries", Json::array({Json::array({"a.txt", false}), Json::array({"src", true})})},
      {"type", "directoryListing"}};
  // A missing path, a null, a dot and an empty string all mean the root of the tree.
  for (const Json& command :
       {Json({{"type", "listDirectory"}}), Json({{"type", "listDirectory"}, {"path", nullptr}}),
        Json({{"type", "listDirectory"}, {"path", "."}}),
        Json({{"type", "listDirectory"}, {"path", ""}}), Json::array({"listDirectory", nullptr})}) {
    EXPECT_EQ(browse(command)["result"], root) << command.dump();
  }
  // Names are relative to the listed directory: main.rs, not src/main.rs.
  EXPECT_EQ(browse({{"type", "listDirectory"}, {"path", "src"}})["result"]["entries"],
            Json::array({Json::array({"main.rs", false})}));

  struct Case {
    std::string snapshot_id;
    Json command;
    int code;
    std::string message;
  };
  // Type names are case-sensitive. The row with "ReadFile" also names an unknown snapshot and
  // still gets the params error, so the command is read before the snapshot is looked up.
  const Case cases[] = {
      {s, nullptr, -32700,
       "JSON error: invalid type: null, expected internally tagged enum BrowseCommand"},
      {s, Json::object(), -32700, "JSON error: missing field `type`"},
      {"nope",
       {{"type", "ReadFile"}, {"path", "a.txt"}},
       -32700,
       "JSON error: unknown variant `ReadFile`, expected `readFile` or `listDirectory`"},
      {s, Json::array({"listDirectory"}), -32700,
       "JSON error: invalid length 0, expected struct variant BrowseCommand::ListDirectory with 1 "
       "element"},
      {s, Json::array({"readFile"}), -32700,
       "JSON error: invalid length 0, expected struct variant BrowseCommand::ReadFile with 1 "
       "element"},
      {s, {{"type", "readFile"}}, -32700, "JSON error: missing field `path`"},
      {"nope", {{"type", "listDirectory"}}, -32030, "Snapshot not found: nope"},
      {s, {{"type", "readFile"}, {"path", "b.txt"}}, -32060, "File not found: b.txt"},
      {s,
       {{"type", "listDirectory"}, {"path", "a.txt"}},
       -32060,
       "File not found: a.txt is not a directory"},
  };
  for (const auto& c : cases) {
    const Json response =
        call("browseSnapshot", {{"snapshot_id", c.snapshot_id}, {"command", c.command}});
    EXPECT_EQ(response.value("error", Json()), Json({{"code", c.code}, {"message", c.message}}))
        << c.command.dump() << " -> " << response.dump();
  }
  expect_error("browseSnapshot", {{"command", nullptr}}, -32700,
               "JSON error: missing field `snapshot_id`");
  expect_error("browseSnapshot", {{"snapshot_id", s}}, -32700,
               "JSON error: missing field `command`");
  // Reading a directory as a file has a code of its own, distinct from the -32060 given for a
  // missing path.
  EXPECT_EQ(browse({{"type", "readFile"}, {"path", "src"}})["error"]["code"], -32001);
  EXPECT_EQ(object_count(), objects);
}

TEST_F(SnapshotLifecycleE2eTest, RecoveryFindsTheThreadsFiles) {
  dir.write_file("ws/src/a.txt", "a");
  dir.write_file("ws/c.txt", "c");
  dir.write_file("ws/gone.txt", "g");
  dir.write_file("ws/same.txt", "s");
  const std::string s = snapshot();
  const auto check = [&](const std::string& thread) {
    return result("checkSnapshotRecovery", {{"snapshot_id", s}, {"thread_id", thread}});
  };
  const Json nothing = {{"other_thread_changes", Json::array()},
                        {"recoverable", false},
                        {"recoverable_files", Json::array()},
                        {"total_changes", 0}};
  // With the workspace still equal to the snapshot there is nothing to recover, and that is an
  // ordinary result, not an error.
  EXPECT_EQ(check("thr1"), nothing);

  dir.write_file("ws/src/a.txt", "a2");
  dir.write_file("ws/c.txt", "c2");
  dir.write_file("ws/new.txt", "n");
  fs::remove(ws() / "gone.txt");
  // One thread's records cover the matching rules: './c.txt' is not the tree path c.txt and does
  // not count, same.txt was recorded but has not changed, and the null path has to be passed over.
  // new.txt belongs to the other thread.
  q("INSERT INTO execution_traces (id, execution_id, thread_id, environment_id, started_at) "
    "VALUES ('e1', 'x1', 'thr1', 'env-test', '2024-01-01T00:00:00+00:00'), "
    "('e2', 'x2', 'thr2', 'env-test', '2024-01-01T00:00:00+00:00');"
    "INSERT INTO trace_records (id, execution_trace_id, operation_type, timestamp, file_path) "
    "VALUES ('t1', 'e1', 'fs_write', '2024-01-01T00:00:00+00:00', 'src/a.txt'), "
    "('t2', 'e1', 'fs_write', '2024-01-01T00:00:00+00:00', './c.txt'), "
    "('t3', 'e1', 'fs_delete', '2024-01-01T00:00:00+00:00', 'gone.txt'), "
    "('t4', 'e1', 'fs_write', '2024-01-01T00:00:00+00:00', 'same.txt'), "
    "('t5', 'e1', 'fs_write', '2024-01-01T00:00:00+00:00', NULL), "
    "('t6', 'e2', 'fs_write', '2024-01-01T00:00:00+00:00', 'new.txt');");

  // Added, then modified, then deleted paths; only exact tree paths match.
  EXPECT_EQ(check("thr1"), Json({{"other_thread_changes", {"new.txt", "c.txt"}},
                                 {"recoverable", true},
                                 {"recoverable_files", {"src/a.txt", "gone.txt"}},
                                 {"total_changes", 4}}));
  // An unknown thread is no error. It has no records, so all four changes count as someone else's.
  EXPECT_EQ(check("unknown"),
            Json({{"other_thread_changes", {"new.txt", "c.txt", "src/a.txt", "gone.txt"}},
                  {"recoverable", false},
                  {"recoverable_files", Json::array()},
                  {"total_changes", 4}}));
  expect_error("checkSnapshotRecovery", {{"snapshot_id", s}}, -32700,
               "JSON error: missing field `thread_id`");
  expect_error("checkSnapshotRecovery", Json::object(), -32700,
               "JSON error: missing field `snapshot_id`");
  expect_error("checkSnapshotRecovery", {{"snapshot_id", "nope"}, {"thread_id", "thr1"}}, -32030,
               "Snapshot not found: nope");
}

// The data directory inside the workspace under a name that is not ignored: a checkout must
// neither capture nor overwrite the open database and repository.
TEST(SnapshotLifecycleStoreTest, CheckoutLeavesADataDirectoryInsideTheWorkspaceAlone) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  const fs::path store = ws / "store";
  fs::create_directories(ws);
  dir.write_file("ws/a.txt", "a0");
  EngineProcess engine(EngineProcess::in_workspace(ws, {"--data-dir", "store"}));
  // An answer shows that the database and its tables exist, which the insert on the next line
  // needs.
  ASSERT_TRUE(engine.request("fs_exists", {{"path", "."}}).contains("result"));
  sqlite(store / "zevirodev.db", agent_run_sql("R"));

  // Taken while the database is open inside the workspace. Had its files been captured, the
  // checkout below would put these older bytes back over it.
  const Json made = engine.request("createSnapshot", {{"agent_run_id", "R"}});
  ASSERT_TRUE(made.contains("result")) << made.dump();
  const Json ctx = {{"agent_run_id", "R"}};
  // Both writes come after the snapshot and go through the engine, so the database has moved on by
  // the time of the checkout and older files would do harm.
  for (const char* content : {"a1", "a2"}) {
    const Json wrote =
        engine.request("fs_write", {{"path", "a.txt"}, {"content", content}, {"context", ctx}});
    ASSERT_TRUE(wrote.contains("result")) << wrote.dump();
  }
  const Json out = engine.request(
      "checkoutSnapshot",
      {{"snapshot_id", made["result"]["snapshot_id"]}, {"strategy", {{"type", "revert"}}}});
  ASSERT_TRUE(out.contains("result")) << out.dump();
  EXPECT_EQ(read_bytes(ws / "a.txt"), "a0");

  // Reads through the whole database file, so pages overwritten with older content would be likely
  // to show up.
  EXPECT_EQ(sqlite(store / "zevirodev.db", "pragma integrity_check"), "ok");
  const CommandOutput fsck =
      run_program({"git", "--git-dir=" + (store / "shadow").string(), "fsck"});
  EXPECT_TRUE(fsck.status.ok()) << fsck.out << fsck.err;
  // Searches both outputs for objects that git reports as missing, in addition to checking its
  // exit status.
  EXPECT_EQ((fsck.out + fsck.err).find("missing"), std::string::npos) << fsck.out << fsck.err;
  // Goes through the connection the engine has held open all along, which the separate sqlite call
  // above does not test.
  const Json timeline = engine.request("get_timeline", Json::object());
  EXPECT_TRUE(timeline.contains("result")) << timeline.dump();
}

}  // namespace
}  // namespace zv::e2e
