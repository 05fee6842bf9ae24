/*
 * Builds trees from path and content pairs in a temporary repository and checks their listing, how
 * clashing paths are settled and which names make the write fail. Trees are read back through
 * list_tree_files and through the git command line, so the writer is not judged by the engine's
 * own reader alone. The last test feeds the same entries to TreeObjectWriter and to libgit2's tree
 * builder and expects the same id or the same error text.
 */
#include "shadow_git/tree_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shadow_fixture.hpp"
#include "shadow_git/object_writer.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "support/empty_tree.hpp"

namespace zv {
namespace {

using testing::git_in;
using testing::TempDir;

using testing_support::kEmptyTree;

class TreeBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = ShadowRepository::init(dir.path() / "shadow");
    ASSERT_TRUE(r) << r.error().display();
    repo.emplace(std::move(*r));
  }

  // Builds a tree from (path, content) pairs in the given order.
  Result<std::string> build(const std::vector<std::pair<std::string, std::string>>& files) {
    return testing::write_nested_tree(*repo, files);
  }
  // The -t option also prints the folders passed on the way down, which -r alone leaves out; the
  // check for "040000 tree " needs them.
  std::string ls(const std::string& tree) { return git_in(repo->path(), "ls-tree -r -t " + tree); }
  std::vector<std::string> list(const std::string& tree) {
    git_oid oid;
    git_oid_fromstr(&oid, tree.c_str());
    auto r = repo->with_repo([&](git_repository* raw) { return list_tree_files(raw, oid); });
    // A failed listing becomes one "<error>" entry, so it cannot pass for an empty tree.
    return r ? *r : std::vector<std::string>{"<error>"};
  }

  TempDir dir;
  std::optional<ShadowRepository> repo;
};

// A "." is dropped except in first place, ".." is kept and not resolved, and a leading "/" is a
// component of its own. So "a//b/./c/" gives a, b, c, while "./a" gives "." and a.
TEST(PathComponents, SplitLikeThePlatformPathType) {
  using V = std::vector<std::string>;
  EXPECT_EQ(path_components(""), V{});
  EXPECT_EQ(path_components("a//b/./c/"), (V{"a", "b", "c"}));
  EXPECT_EQ(path_components("./a"), (V{".", "a"}));
  EXPECT_EQ(path_components("/a"), (V{"/", "a"}));
  EXPECT_EQ(path_components("a/../b"), (V{"a", "..", "b"}));
  EXPECT_EQ(path_components("/w/ws/."), (V{"/", "w", "ws"}));
}

TEST_F(TreeBuilderTest, NestsDirectoriesWithOnlyTwoModes) {
  auto tree = build({{"a", "1"}, {"d/b", "2"}, {"d/e/c", "3"}});
  ASSERT_TRUE(tree) << tree.error().display();
  const std::string out = ls(*tree);
  // The id is git's blob hash of the content "1" with no newline after it.
  EXPECT_NE(out.find("100644 blob 56a6051ca2b02b04ef92d5150c9ef600403cb1de\ta\n"),
            std::string::npos);
  EXPECT_NE(out.find("040000 tree "), std::string::npos);
  EXPECT_NE(out.find("\td/e/c\n"), std::string::npos);
  EXPECT_EQ(list(*tree), (std::vector<std::string>{"a", "d/b", "d/e/c"}));

  // Git sorts the entries of a tree, so the same files in the opposite order must give the same
  // id.
  auto reversed = build({{"d/e/c", "3"}, {"d/b", "2"}, {"a", "1"}});
  ASSERT_TRUE(reversed);
  EXPECT_EQ(*reversed, *tree);
  auto empty = build({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, kEmptyTree);
  EXPECT_EQ(list(kEmptyTree), std::vector<std::string>{});
}

TEST_F(TreeBuilderTest, InsertionRulesForClashingPaths) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> listed;
  };
  // Files go in from left to right, so the first two cases differ only in order. In the last case
  // "b.txt" is listed before "b/c.txt" because folder "b" sorts as "b/", and '.' (0x2e) comes
  // before '/' (0x2f).
  const Case cases[] = {
      {{{"x/y", "1"}, {"x", "2"}}, {"x"}},  // a file replaces a whole directory
      {{{"x", "2"}, {"x/y", "1"}}, {"x"}},  // a path through a file adds nothing
      {{{"", "1"}, {"k", "2"}}, {"k"}},     // an empty path adds nothing
      {{{"a//b/./c", "1"}}, {"a/b/c"}},     // separators collapse, inner "." goes
      {{{"a.txt", "1"}, {"b/c.txt", "2"}, {"b.txt", "3"}}, {"a.txt", "b.txt", "b/c.txt"}},
  };
  for (const auto& c : cases) {
    auto tree = build(c.files);
    ASSERT_TRUE(tree) << tree.error().display();
    EXPECT_EQ(list(*tree), c.listed) << c.files.front().first;
  }
}

TEST_F(TreeBuilderTest, NamesATreeCannotHoldFailTheWrite) {
  // Split as in the PathComponents test, the first three paths hold ".", ".." and "/" as
  // components; the other two hold spellings of ".git" and of its short name in another case.
  for (const std::string path : {"./x", "a/../b", "/abs", ".Git/config", "GIT~1"}) {
    auto tree = build({{path, "1"}});
    ASSERT_FALSE(tree) << path;
    EXPECT_EQ(tree.error().kind(), ZevirodevError::Kind::Git) << path;
    EXPECT_EQ(tree.error().git().klass, GIT_ERROR_TREE) << path;
  }
}

TEST_F(TreeBuilderTest, ListingSkipsSubmodulesAndRefusesBlobs) {
  // Built only to store the blob of "1": mktree refuses an entry whose object is absent, except
  // for a submodule's commit.
  auto base = build({{"f", "1"}});
  ASSERT_TRUE(base);
  const std::string blob = "56a6051ca2b02b04ef92d5150c9ef600403cb1de";
  // The doubled backslashes leave \t and \n for the shell's printf to expand.
  const std::string with_module = testing::run(
      "printf '100644 blob " + blob + "\\tf\\n160000 commit " + std::string(40, '1') +
      "\\tmod\\n100755 blob " + blob + "\\tx\\n' | git -C '" + repo->path().string() + "' mktree");
  // mktree prints the id and a newline, so the first 40 characters are the id. The executable "x"
  // is listed although this engine's trees use only one file mode.
  EXPECT_EQ(list(with_module.substr(0, 40)), (std::vector<std::string>{"f", "x"}));

  git_oid oid;
  git_oid_fromstr(&oid, blob.c_str());
  auto r = repo->with_repo([&](git_repository* raw) { return list_tree_files(raw, oid); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ZevirodevError::Kind::Git);
}

// What libgit2's own tree builder makes of (name, is tree) entries inserted in this order: the
// tree id, or the error display of the first refused entry.
std::string library_tree(git_repository* r, const std::vector<std::pair<std::string, bool>>& items,
                         const git_oid& blob, const git_oid& tree) {
  git_treebuilder* raw = nullptr;
  git_treebuilder_new(&raw, r, nullptr);
  git::TreeBuilderPtr builder(raw);
  for (const auto& [name, is_tree] : items) {
    const int rc =
        git_treebuilder_insert(nullptr, builder.get(), name.c_str(), is_tree ? &tree : &blob,
                               is_tree ? GIT_FILEMODE_TREE : GIT_FILEMODE_BLOB);
    // Stops at the first refusal, as formatted_tree does, so both report the same entry: "GIT~1"
    // for z, GIT~1, a.
    if (rc < 0) return git::last_error(rc).git().display();
  }
  git_oid out;
  if (int rc = git_treebuilder_write(&out, builder.get()); rc < 0) {
    return git::last_error(rc).git().display();
  }
  return git::to_hex(out);
}

std::string formatted_tree(git_repository* r,
                           const std::vector<std::pair<std::string, bool>>& items,
                           const git_oid& blob, const git_oid& tree) {
  TreeObjectWriter writer(r);
  for (const auto& [name, is_tree] : items) {
    if (auto added = writer.add(name, is_tree ? tree : blob, is_tree); !added) {
      return added.error().git().display();
    }
  }
  auto written = writer.write();
  return written ? git::to_hex(*written) : written.error().git().display();
}

TEST_F(TreeBuilderTest, FormattedTreesMatchTheLibrarysOwnBuilder) {
  using Items = std::vector<std::pair<std::string, bool>>;
  // For the name with a zero byte, c_str() lets the library see only "nul", and the second "nul"
  // then replaces that entry. The writer gets all 8 bytes and must still end with the same result.
  const std::vector<Items> cases = {
      {},
      {{"b", false}, {"a", false}},
      // A folder sorts as if its name ended in "/": between "a.b" ('.') and "a0" ('0').
      {{"a0", false}, {"a", true}, {"a.b", false}, {"a-b", true}, {"ab", true}},
      {{"\xc3\xa9t\xc3\xa9", false}, {"Z", false}, {"with space", false}, {"x\\y", false}},
      {{"ok", false}, {".git", true}},
      {{"ok", false}, {".GIT.", false}},
      {{"GIT~1", false}},
      {{".git:x", false}},
      {{".gitmodules", false}, {"git~2", false}, {".gitx", true}, {"...", false}},
      {{"..", true}},
      {{".", false}},
      {{"", false}},
      {{"a/b", false}},
      {{std::string("nul\0byte", 8), false}, {"nul", false}},
      {{"z", false}, {"GIT~1", false}, {"a", true}},
  };
  repo->with_repo_mut([&](git_repository* r) {
    const git_oid blob = *git::write_blob_if_missing(r, "content");
    git_oid tree;
    git_oid_fromstr(&tree, kEmptyTree.c_str());
    git_odb* raw = nullptr;
    git_repository_odb(&raw, r);
    git::OdbPtr odb(raw);
    // By default libgit2 refuses an entry whose object does not exist, so the empty tree has to be
    // stored before folders can point to it.
    git_odb_write(&tree, odb.get(), "", 0, GIT_OBJECT_TREE);
    for (const auto& items : cases) {
      std::string names;
      for (const auto& item : items) names += "[" + item.first + "]";
      EXPECT_EQ(formatted_tree(r, items, blob, tree), library_tree(r, items, blob, tree)) << names;
    }
  });
}

}  // namespace
}  // namespace zv
