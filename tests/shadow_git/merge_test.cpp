/*
 * Runs three-way merges of file trees in a real repository and checks what comes out. A test
 * describes base, target and ours as maps from path to content; tree() stores them,
 * generate_portable_changeset derives the change from base to target, and merge_trees_three_way
 * applies that change to ours. A clean result is read back with files_of, a conflicting one is
 * compared field by field. Throughout, "theirs" is the side of the change set. Further tests cover
 * the naming of conflict types, the JSON form and ids that do not parse.
 */
#include "shadow_git/merge.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shadow_fixture.hpp"
#include "shadow_git/git_handles.hpp"
#include "shadow_git/object_writer.hpp"
#include "shadow_git/portable_change_set.hpp"
#include "shadow_git/snapshot_diff.hpp"
#include "shadow_git/tree_builder.hpp"

namespace zv {
namespace {

using Files = std::map<std::string, std::string>;
using std::nullopt;

class MergeTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE leaves SetUp early when init fails; googletest then skips the test body, so no
  // test dereferences an empty repo.
  void SetUp() override {
    auto r = ShadowRepository::init(dir.path() / "shadow");
    ASSERT_TRUE(r) << r.error().display();
    repo.emplace(std::move(*r));
  }

  // Stores the files as nested trees and returns the root's id. A failure is recorded and gives an
  // empty string instead of ending the test.
  std::string tree(const Files& files) {
    auto id = testing::write_nested_tree(*repo, files);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  }

  // Reads a stored tree back into a map, the inverse of tree(). ZV_TRY leaves the lambda with the
  // first error, which is reported after with_repo returns. Modes are not part of the result, so
  // comparing two maps says nothing about them.
  Files files_of(const std::string& tree_id) {
    auto files = repo->with_repo([&](git_repository* r) -> Result<Files> {
      const git_oid id = ZV_TRY(git::parse_tree_id(tree_id));
      const auto tree = ZV_TRY(lookup_tree(r, id));
      Files out;
      for (const auto& path : ZV_TRY(list_tree_files(r, id))) {
        out[path] = ZV_TRY(read_blob_at_path(r, tree.get(), path));
      }
      return out;
    });
    EXPECT_TRUE(files) << files.error().display();
    return files ? *files : Files{};
  }

  // Carries the change from `base` to `target` onto `ours`, the way a snapshot merge does.
  MergeResult carry(const Files& base, const Files& target, const Files& ours) {
    // The same base id goes to both calls: the change set is relative to it and the merge uses it
    // as the common ancestor.
    const auto base_id = tree(base);
    auto changes = generate_portable_changeset(*repo, base_id, tree(target));
    EXPECT_TRUE(changes) << changes.error().display();
    if (!changes) return {};
    auto merged = merge_trees_three_way(*repo, base_id, tree(ours), *changes);
    EXPECT_TRUE(merged) << merged.error().display();
    return merged ? *merged : MergeResult{};
  }

  testing::TempDir dir;
  std::optional<ShadowRepository> repo;
};

std::string lines(std::initializer_list<const char*> items) {
  std::string s;
  for (const char* item : items) s += std::string(item) + "\n";
  return s;
}

TEST_F(MergeTest, ChangesetListsAddedBeforeModifiedAndKeepsRawBytes) {
  // "same" must not show up, "gone" belongs in the separate list of deletions, and "bin" is not
  // valid UTF-8 on either side, which would expose a detour through text.
  const auto base = tree({{"same", "s"}, {"mod", "old"}, {"gone", "g"}, {"bin", "\x01\xff"}});
  const auto target =
      tree({{"same", "s"}, {"mod", "new"}, {"a/new", "n"}, {"bin", "\xfe\x02"}, {"z", ""}});
  auto changes = generate_portable_changeset(*repo, base, target);
  ASSERT_TRUE(changes) << changes.error().display();
  EXPECT_EQ(changes->base_tree, base);
  ASSERT_EQ(changes->changes.size(), 4u);
  // Additions come first, then modifications, each group in path order, so "z" stands before
  // "bin". The empty file "z" is still an addition, with empty content.
  const std::vector<std::tuple<std::string, std::string, FileChangeKind>> expected = {
      {"a/new", "n", FileChangeKind::Added},
      {"z", "", FileChangeKind::Added},
      {"bin", "\xfe\x02", FileChangeKind::Modified},
      {"mod", "new", FileChangeKind::Modified},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [path, content, kind] = expected[i];
    EXPECT_EQ(changes->changes[i].path, path);
    EXPECT_EQ(changes->changes[i].content, content) << path;
    EXPECT_EQ(changes->changes[i].kind, kind) << path;
  }
  EXPECT_EQ(changes->deleted, std::vector<std::string>{"gone"});

  auto none = generate_portable_changeset(*repo, target, target);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->changes.empty());
  EXPECT_TRUE(none->deleted.empty());
}

TEST_F(MergeTest, CleanMerges) {
  const std::string eight = lines({"1", "2", "3", "4", "5", "6", "7", "8"});
  const std::string body =
      lines({"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota"});
  const std::string body_edited =
      lines({"alpha", "beta", "gamma", "delta", "EPSILON", "zeta", "eta", "theta", "iota"});
  struct Case {
    const char* name;
    Files base, target, ours, merged;
  };
  // In the first case four unchanged lines, 3 to 6, separate the edits, so both survive. In the
  // rename case the change set brings new.txt with the unedited body and drops old.txt, and the
  // edit from ours has to end up in new.txt. The strings with a zero byte need the explicit length
  // 3, because a conversion from the bare literal would stop at that byte.
  const std::vector<Case> cases = {
      {"edits on lines 2 and 7 of one file",
       {{"f", eight}},
       {{"f", lines({"1", "two", "3", "4", "5", "6", "7", "8"})}},
       {{"f", lines({"1", "2", "3", "4", "5", "6", "seven", "8"})}},
       {{"f", lines({"1", "two", "3", "4", "5", "6", "seven", "8"})}}},
      {"a rename in the change set meets an edit in ours",
       {{"old.txt", body}},
       {{"new.txt", body}},
       {{"old.txt", body_edited}},
       {{"new.txt", body_edited}}},
      {"each side changes its own file",
       {{"a", "a\n"}, {"b", "b\n"}},
       {{"a", "A\n"}, {"b", "b\n"}, {"c", "c\n"}},
       {{"a", "a\n"}, {"b", "B\n"}},
       {{"a", "A\n"}, {"b", "B\n"}, {"c", "c\n"}}},
      {"bytes that are not UTF-8 arrive unaltered",
       {{"bin", "\x80\x81"}},
       {{"bin", std::string("\xff\x00\xfe", 3)}},
       {{"bin", "\x80\x81"}, {"other", "o"}},
       {{"bin", std::string("\xff\x00\xfe", 3)}, {"other", "o"}}},
  };
  for (const auto& c : cases) {
    const auto result = carry(c.base, c.target, c.ours);
    EXPECT_TRUE(result.clean) << c.name;
    EXPECT_TRUE(result.conflicts.empty()) << c.name;
    // A hex id has 40 digits. A merge with conflicts has an empty tree, which files_of could not
    // look up, so the test ends here in that case.
    ASSERT_EQ(result.tree.size(), 40u) << c.name;
    EXPECT_EQ(files_of(result.tree), c.merged) << c.name;
  }
}

TEST_F(MergeTest, ChangesetOfATreeToItselfGivesOursBack) {
  const Files base = {{"f", "1\n"}, {"d/g", "2\n"}};
  const auto base_id = tree(base);
  // Ids are hashes of content, so equal ids show that the whole trees are equal without reading
  // any file back.
  EXPECT_EQ(carry(base, base, base).tree, base_id);
  const Files ours = {{"f", "1\n"}, {"d/g", "changed\n"}};
  EXPECT_EQ(carry(base, base, ours).tree, tree(ours));
}

TEST_F(MergeTest, ConflictsNameTheirKindAndTexts) {
  struct Case {
    const char* name;
    Files base, target, ours;
    ConflictDetail expected;
  };
  const std::vector<Case> cases = {
      {"same line changed on both sides",
       {{"f", "1\n2\n3\n"}},
       {{"f", "1\nX\n3\n"}},
       {{"f", "1\nY\n3\n"}},
       {"f", "content", "1\n2\n3\n", "1\nY\n3\n", "1\nX\n3\n"}},
      {"adjacent lines changed on both sides",
       {{"f", lines({"1", "2", "3", "4", "5", "6", "7", "8"})}},
       {{"f", lines({"1", "two", "3", "4", "5", "6", "7", "8"})}},
       {{"f", lines({"1", "2", "three", "4", "5", "6", "7", "8"})}},
       {"f", "content", lines({"1", "2", "3", "4", "5", "6", "7", "8"}),
        lines({"1", "2", "three", "4", "5", "6", "7", "8"}),
        lines({"1", "two", "3", "4", "5", "6", "7", "8"})}},
      {"deleted by the change set, modified in ours",
       {{"f", "base\n"}, {"keep", "k\n"}},
       {{"keep", "k\n"}},
       {{"f", "ours\n"}, {"keep", "k\n"}},
       {"f", "modify/delete", "base\n", "ours\n", nullopt}},
      {"modified by the change set, deleted in ours",
       {{"f", "base\n"}, {"keep", "k\n"}},
       {{"f", "theirs\n"}, {"keep", "k\n"}},
       {{"keep", "k\n"}},
       {"f", "delete/modify", "base\n", nullopt, "theirs\n"}},
      {"added on both sides",
       {{"keep", "k\n"}},
       {{"keep", "k\n"}, {"n", "theirs\n"}},
       {{"keep", "k\n"}, {"n", "ours\n"}},
       {"n", "add/add", nullopt, "ours\n", "theirs\n"}},
      {"a side that is not UTF-8 has no text",
       {{"f", "base\n"}},
       {{"f", "\xff theirs\n"}},
       {{"f", "ours\n"}},
       {"f", "content", "base\n", "ours\n", nullopt}},
  };
  for (const auto& c : cases) {
    const auto result = carry(c.base, c.target, c.ours);
    EXPECT_FALSE(result.clean) << c.name;
    // A single conflict withholds the tree altogether; no partly merged tree is handed out.
    EXPECT_EQ(result.tree, "") << c.name;
    ASSERT_EQ(result.conflicts.size(), 1u) << c.name;
    const auto& got = result.conflicts[0];
    EXPECT_EQ(got.path, c.expected.path) << c.name;
    EXPECT_EQ(got.conflict_type, c.expected.conflict_type) << c.name;
    EXPECT_EQ(got.ancestor_content, c.expected.ancestor_content) << c.name;
    EXPECT_EQ(got.ours_content, c.expected.ours_content) << c.name;
    EXPECT_EQ(got.theirs_content, c.expected.theirs_content) << c.name;
  }
}

TEST_F(MergeTest, ConflictsComeInPathOrder) {
  const Files base = {{"b", "1\n"}, {"a", "1\n"}, {"c", "1\n"}};
  // Only the change set touches "b", so it merges and is not listed; "a" and "c" differ on all
  // three sides.
  const auto result = carry(base, {{"a", "T\n"}, {"b", "T\n"}, {"c", "T\n"}},
                            {{"a", "O\n"}, {"b", "1\n"}, {"c", "O\n"}});
  ASSERT_EQ(result.conflicts.size(), 2u);
  EXPECT_EQ(result.conflicts[0].path, "a");
  EXPECT_EQ(result.conflicts[1].path, "c");
}

TEST_F(MergeTest, ChangesetOfNestedTreesListsEveryFileBelowAChangedFolder) {
  // A path can switch between file and folder. "a" becomes a folder, which gives a deletion of "a"
  // and an addition of "a/b" although the content is the same "1"; "d" becomes a file, so the
  // files below it are deleted one by one. same/deep/f is equal on both sides and must not appear.
  const auto base = tree({{"a", "1"},
                          {"d/x", "2"},
                          {"d/e/y", "3"},
                          {"same/deep/f", "4"},
                          {"f/g", "5"},
                          {"gone/h", "6"}});
  const auto target = tree({{"a/b", "1"},
                            {"d", "2"},
                            {"same/deep/f", "4"},
                            {"f/g", "changed"},
                            {"n/m/o", "7"},
                            {"n/p", "8"}});
  auto changes = generate_portable_changeset(*repo, base, target);
  ASSERT_TRUE(changes) << changes.error().display();
  std::vector<std::tuple<std::string, std::string, FileChangeKind>> got;
  for (const auto& change : changes->changes)
    got.emplace_back(change.path, change.content, change.kind);
  const std::vector<std::tuple<std::string, std::string, FileChangeKind>> expected = {
      {"a/b", "1", FileChangeKind::Added},          {"d", "2", FileChangeKind::Added},
      {"n/m/o", "7", FileChangeKind::Added},        {"n/p", "8", FileChangeKind::Added},
      {"f/g", "changed", FileChangeKind::Modified},
  };
  EXPECT_EQ(got, expected);
  // Full paths are sorted as strings, so "d/e/y" comes before "d/x".
  EXPECT_EQ(changes->deleted, (std::vector<std::string>{"a", "d/e/y", "d/x", "gone/h"}));
}

// Every kind of conflict deep in a larger tree, on a base the change set updates in place and on
// the same base beside an executable file, which takes the whole rebuild.
TEST_F(MergeTest, ConflictsOfEveryKindInNestedFolders) {
  const Files base = {{"a/b/c/d/e/content", "1\n2\n3\n"},
                      {"a/b/keep", "keep\n"},
                      {"m/dm", "base dm\nline\n"},
                      {"m/md", "base md\nline\n"},
                      {"z/untouched", "z\n"}};
  // Both sides start as copies of the base and then differ from it in four places, one for each
  // kind of conflict. a/b/keep and z/untouched stay equal and must not be reported.
  Files target = base;
  target["a/b/c/d/e/content"] = "1\ntheirs\n3\n";
  target["a/b/new"] = "theirs new\n";
  target["m/dm"] = "theirs dm\nline\n";
  target.erase("m/md");
  Files ours = base;
  ours["a/b/c/d/e/content"] = "1\nours\n3\n";
  ours["a/b/new"] = "ours new\n";
  ours.erase("m/dm");
  ours["m/md"] = "ours md\nline\n";
  const std::vector<ConflictDetail> expected = {
      {"a/b/c/d/e/content", "content", "1\n2\n3\n", "1\nours\n3\n", "1\ntheirs\n3\n"},
      {"a/b/new", "add/add", nullopt, "ours new\n", "theirs new\n"},
      {"m/dm", "delete/modify", "base dm\nline\n", nullopt, "theirs dm\nline\n"},
      {"m/md", "modify/delete", "base md\nline\n", "ours md\nline\n", nullopt},
  };
  // The tree of `files` with an executable file added at the root.
  const auto beside_executable = [&](const Files& files) {
    const std::string plain = tree(files);
    return repo->with_repo_mut([&](git_repository* r) {
      git_oid id;
      git_oid_fromstr(&id, plain.c_str());
      const auto source = *lookup_tree(r, id);
      git_treebuilder* raw = nullptr;
      // Starting the builder from the source tree carries its entries over, so the new root
      // differs only by "tool".
      git_treebuilder_new(&raw, r, source.get());
      git::TreeBuilderPtr builder(raw);
      const git_oid blob = *git::write_blob_if_missing(r, "#!/bin/sh\n");
      git_treebuilder_insert(nullptr, builder.get(), "tool", &blob, GIT_FILEMODE_BLOB_EXECUTABLE);
      git_treebuilder_write(&id, builder.get());
      return git::to_hex(id);
    });
  };
  for (const bool executable : {false, true}) {
    // All three sides go through the same branch, so "tool" is identical everywhere and adds no
    // conflict of its own.
    const auto side = [&](const Files& files) {
      return executable ? beside_executable(files) : tree(files);
    };
    const auto base_id = side(base);
    auto changes = generate_portable_changeset(*repo, base_id, side(target));
    ASSERT_TRUE(changes) << changes.error().display();
    auto merged = merge_trees_three_way(*repo, base_id, side(ours), *changes);
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_FALSE(merged->clean);
    EXPECT_EQ(merged->tree, "");
    ASSERT_EQ(merged->conflicts.size(), expected.size()) << executable;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The JSON holds every field of a conflict, so one comparison covers them all.
      EXPECT_EQ(conflict_detail_json(merged->conflicts[i]), conflict_detail_json(expected[i]))
          << executable;
    }
  }
}

TEST(ConflictTypeTest, TableOfPresentSides) {
  struct Case {
    bool ancestor, ours, theirs;
    const char* type;
  };
  // Both sides present gives "add/add" without an ancestor and "content" with one. With an
  // ancestor and one side, the type says which side lacks the file. Rows with just one of the
  // three present give "unknown".
  const std::vector<Case> cases = {
      {false, true, true, "add/add"},       {false, true, false, "unknown"},
      {false, false, true, "unknown"},      {true, true, true, "content"},
      {true, true, false, "modify/delete"}, {true, false, true, "delete/modify"},
      {true, false, false, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(conflict_type_for(c.ancestor, c.ours, c.theirs), c.type)
        << c.ancestor << c.ours << c.theirs;
  }
}

TEST(ConflictDetailJsonTest, FiveKeysInSortedOrderWithNulls) {
  // Built without a theirs text: the key must stay in the output with null, not vanish.
  const ConflictDetail c{"p", "modify/delete", "a", "o", nullopt};
  EXPECT_EQ(conflict_detail_json(c).dump(),
            R"({"ancestor_content":"a","conflict_type":"modify/delete","ours_content":"o",)"
            R"("path":"p","theirs_content":null})");
}

TEST_F(MergeTest, InvalidIds) {
  const auto base = tree({{"f", "1\n"}});
  // Built by hand with a valid base id, so each merge below has exactly one bad argument.
  const PortableChangeset changes{base, {{"f", "theirs\n", FileChangeKind::Modified}}, {}};
  auto bad_base = merge_trees_three_way(*repo, "nope", base, changes);
  ASSERT_FALSE(bad_base);
  EXPECT_EQ(bad_base.error().display(), "Invalid operation: Invalid OID: nope");

  // An unparsable "ours" is noticed only after "theirs" has been written.
  auto bad_ours = merge_trees_three_way(*repo, base, "nope", changes);
  ASSERT_FALSE(bad_ours);
  EXPECT_EQ(bad_ours.error().display(), "Invalid operation: Invalid OID: nope");
  const std::string theirs = tree({{"f", "theirs\n"}});
  EXPECT_EQ(testing::git_in(repo->path(), "cat-file -t " + theirs), "tree\n");
}

}  // namespace
}  // namespace zv
