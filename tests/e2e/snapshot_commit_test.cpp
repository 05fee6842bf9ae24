// addCommit through the real engine binary: raw commits on thread chains in the shadow
// repository, and commits of the workspace into the user's own repository with the real git.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include "e2e/harness.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

// No engine runs until a test calls start(), so a test can first set up the user repository, its
// hooks or its git settings.
class SnapshotCommitE2eTest : public ::testing::Test {
 protected:
  fs::path ws() const { return dir.path() / "ws"; }
  fs::path shadow() const { return ws() / ".ostrel" / "shadow"; }
  fs::path db() const { return ws() / ".ostrel" / "zevirodev.db"; }

  // Entries in env replace same-named ones in the options. A second call builds the new process
  // before the assignment destroys the old one, so the two overlap for a moment on the same
  // workspace.
  void start(EnvChanges env = {}) {
    fs::create_directories(ws());
    EngineOptions options = EngineProcess::in_workspace(ws(), {"--remote"});
    for (auto& [name, value] : env) options.env[name] = value;
    engine = std::make_unique<EngineProcess>(std::move(options));
  }
  Json result(std::string_view method, const Json& params) {
    return expect_result(*engine, method, params);
  }
  // The run and thread are fixed, so a commit on another thread still takes a snapshot of t1. A
  // result without the field gives an empty id, and the failure then shows up in the call that
  // uses it.
  std::string snapshot() {
    return result("createSnapshot", {{"agent_run_id", "r1"}, {"thread_id", "t1"}})
        .value("snapshot_id", "");
  }
  Json commit(const std::string& thread, const std::string& message, const std::string& id,
              bool to_main_repo = false) {
    // The inner braces make a one-element JSON array. No notes are sent, so tests that need notes
    // or expect an error build the request by hand.
    return result("addCommit", {{"thread_id", thread},
                                {"message", message},
                                {"snapshot_ids", {id}},
                                {"commit_to_main_repo", to_main_repo}});
  }
  // git in the workspace, as the user runs it: stdout with the final newline removed.
  std::string user_git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", ws().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The exit status is not looked at: a failed command shows only as unexpected output.
    std::string out = run_program(argv).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Runs before start(), so it creates the workspace itself. The identity is set in the repository
  // because git refuses to commit without one, and the first commit gives HEAD something to
  // resolve to.
  void make_user_repository() {
    fs::create_directories(ws());
    user_git({"init", "-q"});
    user_git({"config", "user.name", "u"});
    user_git({"config", "user.email", "u@example.com"});
    dir.write_file("ws/a.txt", "a\n");
    user_git({"add", "a.txt"});
    user_git({"commit", "-q", "-m", "first"});
  }

  // Declared before engine, so it is destroyed after it: the process object goes before the
  // directory it works in.
  TempDir dir;
  std::unique_ptr<EngineProcess> engine;
};

TEST_F(SnapshotCommitE2eTest, ThreadCommitsAreRawCommitsChainedOnTheThread) {
  start();
  dir.write_file("ws/f.txt", "f");
  const std::string s = snapshot();
  const std::string tree = sqlite(db(), "SELECT tree_hash FROM snapshots");

  const Json first = commit("tc", "first", s);
  EXPECT_EQ(first["main_repo_commit_hash"], nullptr);
  const std::string c1 = first["commit_hash"];
  const std::string text = git(shadow(), {"cat-file", "commit", c1});
  // A pattern, not a literal: time and zone vary. No parent line is allowed between tree and
  // author, so this also proves that the first commit of a thread is a root.
  const std::string raw =
      "tree " + tree +
      "\nauthor ostrel-narrative <ostrel-narrative@localhost> [0-9]+ [+-][0-9]{4}"
      "\ncommitter ostrel-narrative <ostrel-narrative@localhost> [0-9]+ "
      "[+-][0-9]{4}\n\nfirst";
  // git() drops a final newline; the object itself must not have one.
  EXPECT_TRUE(full_match(text, raw)) << text;
  // A stored final newline would make the object one byte longer than the printed text.
  EXPECT_EQ(git(shadow(), {"cat-file", "-s", c1}), std::to_string(text.size()));

  // The same snapshot is committed again, so the tree is unchanged and only the parent and message
  // tell the commits apart by content.
  const std::string c2 = commit("tc", "second", s)["commit_hash"];
  EXPECT_NE(git(shadow(), {"cat-file", "commit", c2}).find("\nparent " + c1 + "\n"),
            std::string::npos);
  EXPECT_EQ(git(shadow(), {"rev-parse", "refs/threads/tc"}), c2);
  // count(column) skips nulls: two rows, neither with a parent_commit_id. The chain is recorded in
  // the git parent lines checked above.
  EXPECT_EQ(sqlite(db(), "SELECT count(*), count(parent_commit_id) FROM commits"), "2|0");

  // Params given as an array must hold all five fields, even those that commit() leaves out of the
  // object form.
  const Json bad = engine->request("addCommit", {"tc", "m", {s}, nullptr});
  EXPECT_EQ(bad["error"].value("message", ""),
            "JSON error: invalid length 4, expected struct AddCommitParams with 5 elements");
}

TEST_F(SnapshotCommitE2eTest, OnlyAnExistingTreeIsEverCommitted) {
  make_user_repository();
  start();
  // Leaves the workspace with something to commit, so an unwanted commit in the user's repository
  // would move HEAD.
  dir.write_file("ws/b.txt", "b\n");
  const std::string s = snapshot();
  const std::string tree = sqlite(db(), "SELECT tree_hash FROM snapshots");
  // The one good commit: it supplies the commit id for the first case and the single row expected
  // at the end.
  const std::string commit_id = commit("t1", "first", s)["commit_hash"];
  const std::string blob = git(shadow(), {"rev-parse", tree + ":b.txt"});
  // An annotated tag is an object of its own. Git would follow it to a valid tree, so this case
  // fails only if the engine checks the type of the object actually named.
  git(shadow(), {"-c", "user.name=u", "-c", "user.email=u@example.com", "tag", "-a", "-m", "m",
                 "tagged", tree});
  const std::string tag = git(shadow(), {"rev-parse", "refs/tags/tagged"});
  const std::string missing = "0123456789abcdef0123456789abcdef01234567";
  // Git itself reads upper-case hex as the same id, so the refusal has to come from the engine's
  // own check. The cast is needed because toupper is undefined for negative char values.
  std::string upper = tree;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string tree_hash;
    std::string why;
  };
  const Case cases[] = {
      {commit_id, "is a commit, not a tree"},
      {blob, "is a blob, not a tree"},
      {tag, "is a tag, not a tree"},
      {missing, "is not in the shadow repository"},
      {tree.substr(0, 12), "is not an object id"},
      {upper, "is not an object id"},
      {"", "is not an object id"},
  };
  // Lists the paths of loose objects and packs alike, so any object file added by a refused
  // request changes the text.
  const auto objects = [&] { return run_program({"find", (shadow() / "objects").string()}).out; };
  const std::string refs_before = git(shadow(), {"for-each-ref"});
  const std::string objects_before = objects();
  const std::string head_before = user_git({"rev-parse", "HEAD"});
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "bad-" + std::to_string(n++);
    // Copies the good snapshot's row under a new id and swaps only the tree, so nothing else in
    // the copied columns can explain the refusal.
    sqlite(db(),
           "INSERT INTO snapshots (id, tree_hash, created_at, agent_run_id, git_ref) "
           "SELECT '" +
               id + "', '" + c.tree_hash +
               "', created_at, agent_run_id, git_ref "
               "FROM snapshots WHERE id = '" +
               s + "'");
    const Json answer = engine->request("addCommit", {{"thread_id", "t1"},
                                                      {"message", "second"},
                                                      {"snapshot_ids", {id}},
                                                      {"notes", "n"},
                                                      {"commit_to_main_repo", true}});
    // The whole error object is compared. For bad-0 the message ends with the commit's id followed
    // by "is a commit, not a tree".
    EXPECT_EQ(answer.value("error", Json()),
              Json({{"code", -32001},
                    {"message", "Git error: Snapshot " + id + " cannot be committed: its tree " +
                                    c.tree_hash + " " + c.why}}))
        << answer.dump();
  }
  // The listing holds object ids as well as names, so a moved reference is caught as well as a new
  // one.
  EXPECT_EQ(git(shadow(), {"for-each-ref"}), refs_before);
  EXPECT_EQ(objects(), objects_before);
  EXPECT_EQ(user_git({"rev-parse", "HEAD"}), head_before);
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM commits"), "1");
  const CommandOutput fsck =
      run_program({"git", "--git-dir=" + shadow().string(), "fsck", "--no-progress"});
  EXPECT_TRUE(fsck.status.ok()) << fsck.out << fsck.err;
  EXPECT_EQ(fsck.err.find("error"), std::string::npos) << fsck.err;
}

TEST_F(SnapshotCommitE2eTest, AMessageHoldingANulIsRefusedBeforeAnythingIsWritten) {
  make_user_repository();
  start();
  dir.write_file("ws/b.txt", "b\n");
  const std::string s = snapshot();
  const std::string first = commit("t1", "first", s)["commit_hash"];
  const std::string refs_before = git(shadow(), {"for-each-ref"});
  const std::string head_before = user_git({"rev-parse", "HEAD"});
  // The explicit lengths matter: built from a plain literal, each string would end at its first
  // NUL. The NUL stands in the middle, alone and last.
  for (const std::string message :
       {std::string("cut\0here", 8), std::string("\0", 1), std::string("end\0", 4)}) {
    const Json answer = engine->request("addCommit", {{"thread_id", "t1"},
                                                      {"message", message},
                                                      {"snapshot_ids", {s}},
                                                      {"notes", "n"},
                                                      {"commit_to_main_repo", true}});
    EXPECT_EQ(
        answer.value("error", Json()),
        Json({{"code", -32600},
              {"message", "Invalid operation: Commit message contains a NUL character (U+0000)"}}))
        << answer.dump();
  }
  EXPECT_EQ(git(shadow(), {"rev-parse", "refs/threads/t1"}), first);
  EXPECT_EQ(git(shadow(), {"for-each-ref"}), refs_before);
  EXPECT_EQ(user_git({"rev-parse", "HEAD"}), head_before);
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM commits"), "1");
  // With --strict git raises its warnings to errors, so a commit holding a NUL would be reported
  // as a failure.
  const CommandOutput fsck =
      run_program({"git", "--git-dir=" + shadow().string(), "fsck", "--strict", "--no-progress"});
  EXPECT_TRUE(fsck.status.ok()) << fsck.out << fsck.err;
  EXPECT_EQ(fsck.err.find("nulInCommit"), std::string::npos) << fsck.err;
}

TEST_F(SnapshotCommitE2eTest, TheCommitTimeCarriesTheEnginesLocalZone) {
  // POSIX TZ offsets count westwards, so the signs flip: IST-5:30 is 5 hours 30 minutes ahead of
  // UTC, EST5 is 5 hours behind. Neither names a daylight rule, so the offsets hold all year.
  const std::pair<const char*, const char*> zones[] = {{"IST-5:30", " +0530"}, {"EST5", " -0500"}};
  int thread = 0;
  for (const auto& [tz, suffix] : zones) {
    start({{"TZ", tz}});
    const std::string c =
        commit("t" + std::to_string(thread++), "m", snapshot()).value("commit_hash", "");
    // Index 1 is the author line only in a commit without parents, as a parent line would come
    // there first. That is why each zone commits on a thread of its own, t0 and then t1.
    const std::string author = split_lines(git(shadow(), {"cat-file", "commit", c}))[1];
    EXPECT_TRUE(author.ends_with(suffix)) << tz << ": " << author;
  }
}

TEST_F(SnapshotCommitE2eTest, TheWorkspaceCommitLeavesTheEnginesDataOut) {
  make_user_repository();
  start();
  dir.write_file("ws/b.txt", "b\n");
  const std::string s = snapshot();
  const Json made = commit("t1", "add b", s, true);
  EXPECT_EQ(made["main_repo_commit_hash"], user_git({"rev-parse", "HEAD"}));
  // The empty format drops the commit header and leaves only the paths, so anything under .ostrel
  // that had been staged would show here.
  EXPECT_EQ(user_git({"show", "--name-only", "--format=", "HEAD"}), "b.txt");
  EXPECT_EQ(sqlite(db(), "SELECT main_repo_commit_hash FROM commits"),
            made.value("main_repo_commit_hash", ""));
  // Only the engine's own files changed since: nothing to commit, and no error.
  EXPECT_EQ(commit("t1", "again", s, true)["main_repo_commit_hash"], nullptr);
}

TEST_F(SnapshotCommitE2eTest, WorkspaceGitNeverReadsTheEnginesInput) {
  make_user_repository();
  // The hook reads its standard input to the end. If git inherited the engine's input, the hook
  // would swallow the next request or wait for input that never ends.
  const fs::path hook = dir.write_file("ws/.git/hooks/pre-commit", "#!/bin/sh\ncat >/dev/null\n");
  // Git skips a hook that is not executable, and the test would then prove nothing.
  fs::permissions(hook, fs::perms::owner_all);
  start();
  dir.write_file("ws/b.txt", "b\n");
  const std::string s = snapshot();
  const Json commit_request = {{"jsonrpc", "2.0"},
                               {"id", "c"},
                               {"method", "addCommit"},
                               {"params",
                                {{"thread_id", "t1"},
                                 {"message", "m"},
                                 {"snapshot_ids", {s}},
                                 {"commit_to_main_repo", true}}}};
  const Json next_request = {
      {"jsonrpc", "2.0"}, {"id", "n"}, {"method", "fs_exists"}, {"params", {{"path", "b.txt"}}}};
  // Both requests go out as one string, so the second can already be waiting in the engine's input
  // while the hook runs.
  engine->send_raw(commit_request.dump() + "\n" + next_request.dump() + "\n");
  const auto first = engine->read_line();
  const auto second = engine->read_line();
  // Stops here if either line is missing, because both are dereferenced next.
  ASSERT_TRUE(first && second);
  const Json one = Json::parse(*first), two = Json::parse(*second);
  EXPECT_EQ(one["id"], "c");
  EXPECT_EQ(one["result"]["main_repo_commit_hash"], user_git({"rev-parse", "HEAD"}));
  EXPECT_EQ(two["id"], "n");
  EXPECT_EQ(two["result"]["exists"], true);
}

TEST_F(SnapshotCommitE2eTest, AStagingRunFullOfWarningsDoesNotStall) {
  make_user_repository();
  // With this setting git warns about each file with bare LF line ends when staging it. At only 50
  // bytes a warning, 5,000 files give 250,000 bytes, more than the usual 65,536 of a Linux pipe,
  // so git would block if nobody read its error output.
  user_git({"config", "core.autocrlf", "true"});
  for (int i = 0; i < 5000; ++i) dir.write_file("ws/many/f" + std::to_string(i) + ".txt", "x\n");
  start();
  const Json made = commit("t1", "many", snapshot(), true);
  EXPECT_EQ(made["main_repo_commit_hash"], user_git({"rev-parse", "HEAD"}));
  // The repository's first commit plus this one.
  EXPECT_EQ(user_git({"rev-list", "--count", "HEAD"}), "2");
}

}  // namespace
}  // namespace zv::e2e
