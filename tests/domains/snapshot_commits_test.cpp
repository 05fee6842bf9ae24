/*
 * Checks how a commit made from snapshots is recorded: as a git commit object in the shadow
 * repository, as the thread's reference there, as a row in the commits table and, when the last
 * argument of add_commit is true, as a commit in the user's own repository. A snapshot has to be
 * stored first, because the commit takes its tree from there. Results are read back with git and
 * SQL as well as from the returned values, so a step that took effect before a later one failed
 * can be seen too.
 */
#include "domains/snapshot_commits.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domain_fixture.hpp"
#include "shadow_git/shadow_fixture.hpp"
#include "support/full_match.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::git_in;
using testing::TempDir;
using testing::write_file;

// Git names a blob by its content alone, so an empty note can be compared with this fixed id.
constexpr const char* kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

class SnapshotCommitsTest : public ::testing::Test {
 protected:
  std::string snapshot() { return engine.snapshot("t1"); }
  std::string value(const std::string& sql) { return engine.value(sql); }
  std::string shadow_git(const std::string& args) { return git_in(shadow->path(), args); }
  // Makes the workspace a git repository with one commit and a committer of its own.
  void make_user_repository() {
    // The arguments go through a shell and only the first command gets its git prefix from git_in,
    // so each command after && has to name the workspace again with -C.
    git_in(ws, "init -q . && git -C '" + ws.string() + "' config user.name u && git -C '" +
                   ws.string() + "' config user.email u@example.com");
    write_file(ws / "a.txt", "a\n");
    git_in(ws, "add a.txt && git -C '" + ws.string() + "' commit -q -m first");
  }

  TempDir dir;
  testing::DomainEngine engine{dir.path()};
  // These references point into engine, and engine is built from dir, so the declaration order
  // matters: members are initialised from top to bottom.
  const fs::path& ws = engine.ws;
  const fs::path& data = engine.data;
  const std::shared_ptr<AsyncDb>& db = engine.db;
  const std::shared_ptr<ShadowRepository>& shadow = engine.shadow;
  const std::shared_ptr<SnapshotDomain>& domain = engine.domain;
};

TEST_F(SnapshotCommitsTest, CommitsChainOnTheThreadsReference) {
  write_file(ws / "f.txt", "f");
  const std::string s = snapshot();
  const std::string tree = domain->get_tree_hash_for_snapshot(s).value();

  // The two ids in front of s name no snapshot, yet the commit succeeds with the tree of s: only
  // the last id decides.
  auto first = domain->add_commit("tc", "first", {"nothing", "at all", s}, std::nullopt, false);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->main_repo_commit_hash, std::nullopt);
  // The pattern has to match the whole object. With no parent line between tree and author it
  // shows the first commit of a thread to be a root, and by ending at "first" it shows that no
  // newline is added to the message.
  const std::string raw =
      "tree " + tree +
      "\nauthor ostrel-narrative <ostrel-narrative@localhost> [0-9]+ [+-][0-9]{4}"
      "\ncommitter ostrel-narrative <ostrel-narrative@localhost> [0-9]+ "
      "[+-][0-9]{4}\n\nfirst";
  const std::string text = shadow_git("cat-file commit " + first->commit_hash);
  EXPECT_TRUE(testing_support::full_match(text, raw)) << text;

  auto second = domain->add_commit("tc", "second", {s}, std::string(), false);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_NE(second->commit_hash, first->commit_hash);
  EXPECT_NE(shadow_git("cat-file commit " + second->commit_hash)
                .find("\nparent " + first->commit_hash + "\n"),
            std::string::npos);
  EXPECT_EQ(shadow_git("rev-parse refs/threads/tc"), second->commit_hash + "\n");

  // An empty note is an empty blob and an empty text; no note is no reference and NULL.
  EXPECT_EQ(shadow_git("rev-parse refs/notes/snapshots/" + second->commit_hash),
            std::string(kEmptyBlob) + "\n");
  EXPECT_EQ(shadow_git("rev-parse -q --verify refs/notes/snapshots/" + first->commit_hash), "");
  // quote() turns NULL into the text NULL; without it one NULL column would make the whole
  // concatenation NULL. parent_commit_id is NULL even for the second commit, whose parent is
  // recorded in the git object only.
  EXPECT_EQ(value("SELECT group_concat(quote(notes) || quote(parent_commit_id) || "
                  "quote(main_repo_commit_hash) || thread_id || environment_id || tree_hash, "
                  "' ') FROM (SELECT * FROM commits ORDER BY message)"),
            "NULLNULLNULLtcenv-1" + tree + " ''NULLNULLtcenv-1" + tree);
}

TEST_F(SnapshotCommitsTest, RefusesWithoutALastSnapshotAndBeforeAnyWrite) {
  const std::string s = snapshot();
  struct Case {
    std::vector<std::string> ids;
    int code;
    std::string text;
  };
  // In the second case the valid snapshot comes first and the unknown id last, the reverse of the
  // chaining test, and the unknown id is the one reported.
  const Case cases[] = {
      {{}, -32600, "Invalid operation: No snapshot IDs provided"},
      {{s, "x"}, -32030, "Snapshot not found: x"},
  };
  for (const auto& c : cases) {
    auto made = domain->add_commit("t", "m", c.ids, std::nullopt, false);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code(), c.code);
    EXPECT_EQ(made.error().display(), c.text);
  }
  EXPECT_EQ(shadow_git("for-each-ref refs/threads"), "");
  EXPECT_EQ(value("SELECT count(*) FROM commits"), "0");
}

TEST_F(SnapshotCommitsTest, ATwinCommitMovesItsReferenceThenFailsAtTheRow) {
  const std::string s = snapshot();
  // Same tree, message and second on two new threads give one commit object; retried in case a
  // second boundary falls between the two calls.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt has its own message, so no attempt can meet an earlier attempt's commit.
    const std::string n = std::to_string(attempt);
    const std::string x = "x" + n, y = "y" + n, message = "same " + n;
    auto one = domain->add_commit(x, message, {s}, std::nullopt, false);
    ASSERT_TRUE(one) << one.error().display();
    auto two = domain->add_commit(y, message, {s}, std::nullopt, false);
    // Success here means that the clock moved on between the calls and gave two different objects,
    // so this attempt proves nothing and the next one starts with fresh names.
    if (two) continue;
    EXPECT_EQ(two.error().code(), -32002);
    // The reference of the second thread is in place although its call failed, which shows that
    // the reference is written before the row and is not taken back.
    EXPECT_EQ(shadow_git("rev-parse refs/threads/" + y), one->commit_hash + "\n");
    return;
  }
  ADD_FAILURE() << "no two commits fell in the same second";
}

TEST_F(SnapshotCommitsTest, TheStagingRunLeavesAnInsideDataDirectoryOut) {
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(data, dir.path() / "link");
  struct Case {
    fs::path data_dir;
    std::vector<std::string> want;
  };
  // The first three cases spell one directory in different ways, directly, through "." and through
  // a symbolic link, and must give the same relative exclusion. A data directory equal to the
  // workspace excludes ".", while one outside or not existing adds no pathspec at all.
  const Case cases[] = {
      {data, {"add", "-A", "--", ":(exclude,literal).ostrel"}},
      {ws / "." / ".ostrel", {"add", "-A", "--", ":(exclude,literal).ostrel"}},
      {dir.path() / "link", {"add", "-A", "--", ":(exclude,literal).ostrel"}},
      {ws, {"add", "-A", "--", ":(exclude,literal)."}},
      {dir.path() / "elsewhere", {"add", "-A"}},
      {dir.path() / "missing", {"add", "-A"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workspace_add_args(ws, c.data_dir), c.want) << c.data_dir;
  }
  // Here the workspace is the path with a detour: deep/.. is ws itself, so the store has to come
  // out as deep/store.
  fs::create_directories(ws / "deep" / "store");
  EXPECT_EQ(workspace_add_args(ws / "deep" / "..", ws / "deep" / "store"),
            (std::vector<std::string>{"add", "-A", "--", ":(exclude,literal)deep/store"}));
}

TEST_F(SnapshotCommitsTest, TheWorkspaceCommitTakesEverythingButTheDataDirectory) {
  // Not a repository: the staging run fails, and that is no error.
  auto outside = domain->commit_to_workspace("m");
  ASSERT_TRUE(outside) << outside.error().display();
  EXPECT_EQ(*outside, std::nullopt);

  make_user_repository();
  write_file(ws / "b.txt", "b\n");
  const std::string s = snapshot();
  // The message looks like a git option on purpose. Read as an option it would rewrite the first
  // commit, and HEAD would then list a.txt as well; the checks below expect b.txt alone and
  // "--amend" as the subject.
  auto made = domain->add_commit("t1", "--amend", {s}, std::nullopt, true);
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(made->main_repo_commit_hash);
  EXPECT_EQ(*made->main_repo_commit_hash + "\n", git_in(ws, "rev-parse HEAD"));
  EXPECT_EQ(git_in(ws, "show --name-only --format= HEAD"), "b.txt\n");
  EXPECT_EQ(git_in(ws, "log --format=%s -1"), "--amend\n");
  EXPECT_EQ(value("SELECT main_repo_commit_hash FROM commits"), *made->main_repo_commit_hash);

  // Nothing else changed (the database did): nothing to commit, no hash, and the call succeeds.
  auto again = domain->add_commit("t1", "again", {s}, std::nullopt, true);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->main_repo_commit_hash, std::nullopt);
}

}  // namespace
}  // namespace zv
