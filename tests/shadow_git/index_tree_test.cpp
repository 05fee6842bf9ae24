/*
 * Compares the tree id that write_index_tree gives for an index with the one libgit2's
 * git_index_write_tree_to gives for the same entries. Each case is built twice as a new index by
 * written, once per writer, and both results come back as text, so ids and error messages are
 * compared alike. A tree id is a hash of the tree's content, so equal ids mean equal names, modes,
 * order and subtrees.
 */
#include "shadow_git/index_tree.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "shadow_fixture.hpp"
#include "shadow_git/git_handles.hpp"
#include "shadow_git/object_writer.hpp"

namespace zv {
namespace {

struct IndexEntry {
  std::string path;
  unsigned mode;
};

// The tree id written for an index of these entries, or the error's display.
template <class Write>
std::string written(const std::vector<IndexEntry>& entries, const git_oid& blob, Write&& write) {
  git_index* raw = nullptr;
  // An index made this way belongs to no repository, so the writers need the repository passed
  // separately.
  git_index_new(&raw);
  git::IndexPtr index(raw);
  for (const auto& entry : entries) {
    git_index_entry made;
    // Clears the time, size and flag fields, which would otherwise hold indeterminate values.
    std::memset(&made, 0, sizeof made);
    made.path = entry.path.c_str();
    made.mode = entry.mode;
    made.id = blob;
    // A submodule entry names a commit, not a blob, and that commit need not exist in this
    // repository, so forty 1 digits serve as its id.
    if (entry.mode == GIT_FILEMODE_COMMIT) git_oid_fromstr(&made.id, std::string(40, '1').c_str());
    if (int rc = git_index_add(index.get(), &made); rc < 0) {
      return "not added: " + git::last_error(rc).display();
    }
  }
  auto tree = write(index.get());
  return tree ? git::to_hex(*tree) : tree.error().display();
}

TEST(IndexTreeTest, WritesTheTreeOfTheLibrarysOwnIndexWrite) {
  testing::TempDir dir;
  auto repo = ShadowRepository::init(dir.path() / "shadow");
  ASSERT_TRUE(repo) << repo.error().display();
  const std::vector<std::vector<IndexEntry>> cases = {
      {},
      {{"a", 0100644}},
      {{"a", 0100644}, {"d/b", 0100644}, {"d/e/c", 0100644}, {"z", 0100644}},
      // Git's order puts a folder as if its name ended in "/": between "a.b" and "a0".
      {{"a.b", 0100644}, {"a/x", 0100644}, {"a0", 0100644}, {"a-b/y", 0100644}},
      {{"1/2/3/4/5/6/deep", 0100644}, {"1/2/side", 0100644}, {"1/top", 0100644}},
      {{"run", 0100755}, {"link", 0120000}, {"mod", 0160000}, {"d/tool", 0100755}},
      {{"group", 0100664}, {"d/x", 0100644}},
      {{"\xc3\xa9t\xc3\xa9/f", 0100644}, {"with space", 0100644}, {"GIT~1", 0100644}},
  };
  repo->with_repo_mut([&](git_repository* r) {
    const git_oid blob = *git::write_blob_if_missing(r, "content");
    for (const auto& entries : cases) {
      std::string paths;
      for (const auto& entry : entries) paths += "[" + entry.path + "]";
      const std::string library = written(entries, blob, [&](git_index* index) -> Result<git_oid> {
        git_oid tree;
        ZV_TRY(git::check(git_index_write_tree_to(&tree, index, r)));
        return tree;
      });
      const std::string own =
          written(entries, blob, [&](git_index* index) { return write_index_tree(r, index); });
      EXPECT_EQ(own, library) << paths;
    }
  });
}

}  // namespace
}  // namespace zv
