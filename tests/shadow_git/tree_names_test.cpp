/*
 * Checks the rules for names that may go into a tree: which spellings count as git's own folder,
 * and which paths are writable once each component is checked. The last test offers a list of
 * awkward names to libgit2's tree builder and requires that is_writable_tree_path refuses each one
 * the builder refuses.
 */
#include "shadow_git/tree_names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shadow_fixture.hpp"
#include "shadow_git/git_handles.hpp"

namespace zv {
namespace {

TEST(TreeNames, GitAliasesAreRefusedAndLookAlikesAreNot) {
  struct Case {
    std::string name;
    bool alias;
  };
  // Case does not matter, and trailing dots or spaces, or anything after ":" or "\", do not hide
  // the name; a longer name such as ".gitx" is no alias.
  const Case cases[] = {
      {".git", true},         {".GIT", true},    {".Git", true},    {".git.", true},
      {".git ", true},        {".git. .", true}, {".git:x", true},  {".git\\x", true},
      {"GIT~1", true},        {"git~1.", true},  {"git~1:y", true}, {".gitx", false},
      {".gitmodules", false}, {"git~2", false},  {"git", false},    {"x.git", false},
      {".git-x", false},      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_git_alias(c.name), c.alias) << c.name;
  }
}

TEST(TreeNames, PathsAreCheckedComponentByComponent) {
  EXPECT_TRUE(is_writable_tree_path("a/b/c.txt"));
  EXPECT_FALSE(is_writable_tree_path("sub/.gIt/x"));
  EXPECT_FALSE(is_writable_tree_path("a/../b"));
  EXPECT_FALSE(is_writable_tree_path("a//b"));
  EXPECT_FALSE(is_writable_tree_path(""));
  // The looser check: it lets ".git" through, which is_writable_tree_path refuses, but still
  // refuses ".".
  EXPECT_TRUE(has_only_named_components("sub/.git/x"));
  EXPECT_FALSE(has_only_named_components("./a"));
}

// Whatever the repository's own tree builder refuses as an entry name, the check refuses too:
// a tree that the engine could never have written is never written into the workspace.
TEST(TreeNames, RefusesAtLeastWhatTheTreeBuilderRefuses) {
  testing::TempDir dir;
  auto repo = ShadowRepository::init(dir.path() / "shadow");
  ASSERT_TRUE(repo) << repo.error().display();
  // Components only: a path is split at "/" before its components are checked.
  const std::string names[] = {
      "",
      ".",
      "..",
      "...",
      ".git",
      ".GIT",
      ".Git",
      ".gIt",
      ".git.",
      ".git ",
      ".git. .",
      ".git...",
      ".git:x",
      ".git::$INDEX_ALLOCATION",
      ".git .:x",
      ".git. :y",
      ".git\\x",
      "GIT~1",
      "git~1",
      "Git~1.",
      "git~1 ",
      "git~1:y",
      "git~1 .:z",
      ".gitx",
      ".gitmodules",
      ".git-x",
      "git~2",
      "git~10",
      "git",
      "x.git",
      "a b",
      "a:b",
      "a\\b",
      "trailing.",
      "trailing ",
      "\xe2\x80\x8c.git",
      ".g\xe2\x80\x8cit",
  };
  repo->with_repo_mut([&](git_repository* r) {
    git_oid blob;
    // The builder also refuses an entry whose object is absent, so without a real blob every name
    // would look refused.
    ASSERT_EQ(git_blob_create_from_buffer(&blob, r, "x", 1), 0);
    git_treebuilder* raw = nullptr;
    ASSERT_EQ(git_treebuilder_new(&raw, r, nullptr), 0);
    git::TreeBuilderPtr builder(raw);
    for (const auto& name : names) {
      const bool builder_refuses = git_treebuilder_insert(nullptr, builder.get(), name.c_str(),
                                                          &blob, GIT_FILEMODE_BLOB) < 0;
      // Goes one way only: the check may refuse names that the builder accepts.
      if (builder_refuses) {
        EXPECT_FALSE(is_writable_tree_path(name)) << "'" << name << "'";
      }
    }
  });
}

}  // namespace
}  // namespace zv
