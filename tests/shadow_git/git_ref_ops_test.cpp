/*
 * Runs the reference, note, commit and bundle operations of a shadow repository and checks much of
 * what they stored with the git command line, not only with the code under test. The fixture gives
 * each test its own repository holding two blobs that references can point at. The zone offset and
 * the parsing of unbundle output are tested as free functions, without a repository. Tests that
 * change TZ or PATH change them for the whole process, so they undo that before any ASSERT can
 * return early.
 */
#include "shadow_git/git_ref_ops.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shadow_fixture.hpp"
#include "shadow_git/shadow_repository.hpp"

namespace zv {
namespace {

using testing::git_in;
using testing::TempDir;

class GitRefOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = ShadowRepository::init(dir.path() / "shadow");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
    // empty `shadow`.
    ASSERT_TRUE(repo) << repo.error().display();
    shadow.emplace(std::move(*repo));
    // printf adds no line feed, so the blobs hold exactly "one" and "two"; -w stores them, which
    // lets references target them. The printed id does end in a line feed, hence the trim.
    blob1 =
        trim(testing::run("printf one | git -C '" + path().string() + "' hash-object -w --stdin"));
    blob2 =
        trim(testing::run("printf two | git -C '" + path().string() + "' hash-object -w --stdin"));
  }
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  std::filesystem::path path() const { return shadow->path(); }
  std::string show_ref(const std::string& name) const {
    // With --verify -q a missing reference prints nothing, so it comes back as an empty string.
    return trim(git_in(path(), "rev-parse --verify -q " + name));
  }

  TempDir dir;
  // Declared after `dir`, so the repository is closed before the folder object is destroyed. It is
  // optional because it can only be filled once init has succeeded.
  std::optional<ShadowRepository> shadow;
  std::string blob1, blob2;
};

TEST_F(GitRefOpsTest, CreateRefReplacesAnExistingTargetAndDeleteRemovesIt) {
  ASSERT_TRUE(shadow->create_ref("refs/snapshots/t/s", blob1));
  ASSERT_TRUE(shadow->create_ref("refs/snapshots/t/s", blob2));
  EXPECT_EQ(show_ref("refs/snapshots/t/s"), blob2);
  auto found = shadow->find_latest_commit_for_ref("refs/snapshots/t/s");
  ASSERT_TRUE(found);
  // The target is a blob, so the lookup returns the reference's id as it stands, without requiring
  // a commit.
  EXPECT_EQ(*found, blob2);

  ASSERT_TRUE(shadow->delete_ref("refs/snapshots/t/s"));
  EXPECT_EQ(show_ref("refs/snapshots/t/s"), "");
  // Deleting a missing reference is an error, while looking one up succeeds with no value.
  auto again = shadow->delete_ref("refs/snapshots/t/s");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ZevirodevError::Kind::InvalidOperation);
  EXPECT_TRUE(again.error().text().starts_with("Ref not found 'refs/snapshots/t/s': "));
  auto none = shadow->find_latest_commit_for_ref("refs/snapshots/t/s");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(GitRefOpsTest, CreateRefRefusesBadTargetsAndNames) {
  struct Case {
    std::string name, target, prefix;
  };
  // The first three targets have 39 digits, 41 digits and a non-hex "z", and fail while the id is
  // parsed. The others have well-formed ids, so their message comes from creating the reference.
  const Case cases[] = {
      {"refs/a/b", blob1.substr(0, 39), "Invalid OID hex '" + blob1.substr(0, 39) + "': "},
      {"refs/a/b", blob1 + "0", "Invalid OID hex '" + blob1 + "0': "},
      {"refs/a/b", "z" + blob1.substr(1), "Invalid OID hex 'z" + blob1.substr(1) + "': "},
      // libgit2 would quietly normalise these to another name.
      {"refs/snapshots//x", blob1, "Failed to create ref 'refs/snapshots//x': "},
      {"refs/snapshots/x y", blob1, "Failed to create ref 'refs/snapshots/x y': "},
      {"refs/threads/", blob1, "Failed to create ref 'refs/threads/': "},
      {"refs/a/b", std::string(40, '1'), "Failed to create ref 'refs/a/b': "},  // no such object
  };
  for (const auto& c : cases) {
    auto r = shadow->create_ref(c.name, c.target);
    ASSERT_FALSE(r) << c.name << " " << c.target;
    EXPECT_EQ(r.error().code(), -32600);
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
  }
  // Listing every reference also shows that no refused name was stored under a normalised
  // spelling.
  EXPECT_EQ(git_in(path(), "for-each-ref"), "");
}

TEST_F(GitRefOpsTest, FindLatestCommitAnswersNoneForSymbolicAndInvalidNames) {
  ASSERT_TRUE(shadow->create_ref("refs/threads/t", blob1));
  git_in(path(), "symbolic-ref refs/threads/alias refs/threads/t");
  // Git would resolve the alias to blob1, yet the lookup does not follow it. The doubled slash
  // would name the existing refs/threads/t if it were normalised, so an empty answer shows that it
  // is not.
  for (const std::string name : {"refs/threads/alias", "refs/threads//t", "refs/threads/missing"}) {
    auto r = shadow->find_latest_commit_for_ref(name);
    ASSERT_TRUE(r) << name;
    EXPECT_FALSE(r->has_value()) << name;
  }
}

TEST_F(GitRefOpsTest, NotesAreBlobReferencesSharingOneBlobForEqualText) {
  // Both ids have 40 hex digits but name no object in this repository: a note needs a well-formed
  // commit id, not an existing commit.
  const std::string c1(40, 'a'), c2 = "ABCDEF" + std::string(34, '0');
  ASSERT_TRUE(shadow->write_note(c1, "note text"));
  ASSERT_TRUE(shadow->write_note(c2, "note text"));
  const std::string n1 = show_ref("refs/notes/snapshots/" + c1);
  EXPECT_EQ(n1, show_ref("refs/notes/snapshots/" + c2));  // upper case kept in the name
  EXPECT_EQ(git_in(path(), "cat-file -p " + n1), "note text");
  EXPECT_EQ(trim(git_in(path(), "cat-file -t " + n1)), "blob");

  auto bad = shadow->write_note("xyz", "t");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("Invalid commit OID: "));
}

TEST_F(GitRefOpsTest, CreateCommitWritesTheRawTextInTheLocalZone) {
  // With empty input mktree stores the empty tree, giving the commits a real tree to name.
  const std::string tree = trim(git_in(path(), "mktree </dev/null"));
  ::setenv("TZ", "XYZ-05:30", 1);
  ::tzset();
  auto root = shadow->create_commit(tree, std::nullopt, "m", "N", "e@x");
  // If the first commit failed, its error is copied instead of dereferencing it, and the zone is
  // still cleared before the assertions.
  auto child = root ? shadow->create_commit(tree, *root, "line1\nline2\n", "N", "e@x") : root;
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(root) << root.error().display();
  ASSERT_TRUE(child) << child.error().display();
  EXPECT_EQ(root->size(), 40u);

  const std::string text = git_in(path(), "cat-file commit " + *root);
  // The clock's value is unknown, so the seconds are cut from the commit's author line, just past
  // the five characters "e@x> ". The comparison below then also requires the committer line to
  // carry the same second.
  std::string secs = text.substr(text.find("e@x> ") + 5);
  secs = secs.substr(0, secs.find(' '));
  // The message "m" must end the commit exactly as given, with no line feed added.
  EXPECT_EQ(text, "tree " + tree + "\nauthor N <e@x> " + secs + " +0530\ncommitter N <e@x> " +
                      secs + " +0530\n\nm");
  const std::string child_text = git_in(path(), "cat-file commit " + *child);
  EXPECT_NE(child_text.find("\nparent " + *root + "\n"), std::string::npos);
  EXPECT_TRUE(child_text.ends_with("\n\nline1\nline2\n"));

  auto bad = shadow->create_commit(tree, std::string("not-an-id"), "m", "N", "e@x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("git hash-object failed: ")) << bad.error().text();
}

TEST(GitZoneOffset, WritesGitsSignedHoursAndMinutes) {
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX TZ strings count hours west of UTC as positive, so the sign flips: "PST8" is eight hours
  // behind and gives -0800, "XYZ-05:30" is ahead and gives +0530. None of them has a daylight
  // saving rule, so the chosen instant does not affect the result.
  for (const Case c : {Case{"UTC0", "+0000"}, Case{"XYZ-05:30", "+0530"}, Case{"PST8", "-0800"}}) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(git_zone_offset(1700000000), c.want) << c.tz;
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(GitRefOpsTest, BundleRoundTripCreatesTheListedReferencesInAnotherRepository) {
  testing::write_file(dir.path() / "f", "content\n");
  const std::string blob =
      trim(git_in(path(), "hash-object -w '" + (dir.path() / "f").string() + "'"));
  // mktree reads "mode type id", a tab, then the name. The doubled backslashes leave \t and \n for
  // the shell's printf to expand.
  const std::string tree = trim(testing::run("printf '100644 blob " + blob + "\\tf\\n' | git -C '" +
                                             path().string() + "' mktree"));
  ASSERT_TRUE(shadow->create_ref("refs/snapshots/t/s", tree));
  const std::string bundle = (dir.path() / "out.bundle").string();
  ASSERT_TRUE(shadow->export_bundle(bundle, {"refs/snapshots/t/s"}, {}));

  auto other = ShadowRepository::init(dir.path() / "other");
  ASSERT_TRUE(other);
  auto pairs = other->import_bundle(bundle);
  ASSERT_TRUE(pairs) << pairs.error().display();
  ASSERT_EQ(pairs->size(), 1u);
  // The name comes first in the pair, the reverse of the order in git's output.
  EXPECT_EQ((*pairs)[0], std::make_pair(std::string("refs/snapshots/t/s"), tree));
  EXPECT_EQ(trim(git_in(other->path(), "rev-parse refs/snapshots/t/s")), tree);
  // The long-lived object path sees objects unbundled after it was opened.
  git_oid oid;
  git_oid_fromstr(&oid, tree.c_str());
  const bool found = other->with_repo([&](git_repository* repo) {
    git_tree* t = nullptr;
    int rc = git_tree_lookup(&t, repo, &oid);
    // git_tree_free accepts null, so a failed lookup needs no separate path.
    git_tree_free(t);
    return rc == 0;
  });
  EXPECT_TRUE(found);

  auto bad = shadow->export_bundle(bundle + "2", {"refs/snapshots/none"}, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("git bundle create failed: "));
  auto bad_import = shadow->import_bundle((dir.path() / "missing.bundle").string());
  ASSERT_FALSE(bad_import);
  EXPECT_TRUE(bad_import.error().text().starts_with("git bundle unbundle failed: "));
}

TEST_F(GitRefOpsTest, MissingGitIsReportedAsAFailureToStart) {
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  // All three calls run before PATH is put back and only then are checked, so a failing ASSERT
  // cannot leave later tests without git.
  auto commit = shadow->create_commit(std::string(40, '0'), std::nullopt, "m", "N", "e");
  auto exp = shadow->export_bundle("x.bundle", {"refs/a"}, {});
  auto imp = shadow->import_bundle("x.bundle");
  ::setenv("PATH", saved.c_str(), 1);
  const std::string os = "No such file or directory (os error 2)";
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().text(), "Failed to spawn git hash-object: " + os);
  ASSERT_FALSE(exp);
  EXPECT_EQ(exp.error().text(), "Failed to run git bundle create: " + os);
  ASSERT_FALSE(imp);
  EXPECT_EQ(imp.error().text(), "Failed to run git bundle unbundle: " + os);
}

TEST(ParseUnbundleOutput, SplitsEachLineAtItsFirstSpace) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Pairs want;
  };
  // Each line reads "id name" and becomes a (name, id) pair. A carriage return before the line
  // feed is dropped, the last line may lack its line feed, and a line without a space is skipped.
  // Splitting at the first space keeps "refs/with space" whole.
  const Case cases[] = {
      {"", {}},
      {"a1 refs/x\n", {{"refs/x", "a1"}}},
      {"a1 refs/x\r\nb2 refs/y", {{"refs/x", "a1"}, {"refs/y", "b2"}}},
      {"nospace\nc3 refs/with space\n", {{"refs/with space", "c3"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unbundle_output(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zv
