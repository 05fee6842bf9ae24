#include "shadow_git/tree_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv {
namespace {

TEST(TreeNames, GitAliasesAreRefusedAndLookAlikesAreNot) {
  struct Case {
    std::string name;
    bool alias;
  };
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
  EXPECT_TRUE(has_only_named_components("sub/.git/x"));
  EXPECT_FALSE(has_only_named_components("./a"));
}

}  // namespace
}  // namespace zv
