/*
 * Checks how two versions of a text, or two git trees, become unified diffs, down to the exact
 * bytes. The text tests pass strings straight to snapshot_unified_diff. The tree tests write blobs
 * and trees into a shadow repository in a temporary folder and hand the hex ids to
 * diff_snapshot_trees and compare_tree_paths. What comes back is compared as path lists, as one
 * diff text per path, or as the kind and message of an error.
 */
#include "shadow_git/snapshot_diff.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apply_snapshot_diff.hpp"
#include "shadow_fixture.hpp"
#include "shadow_git/git_handles.hpp"
#include "support/far_apart_texts.hpp"

namespace zv {
namespace {

// Both ends are included and every line ends in a newline: 1 to 3 gives "1\n2\n3\n". A `from`
// above `to` gives an empty text.
std::string numbered_lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + "\n";
  return s;
}

std::string with_line_replaced(int count, int line, const std::string& text) {
  std::string s;
  for (int i = 1; i <= count; ++i) s += (i == line ? text : std::to_string(i)) + "\n";
  return s;
}

TEST(SnapshotUnifiedDiffTest, TextTable) {
  struct Case {
    const char* name;
    std::string old_text, new_text, old_name, new_name, expected;
  };
  const std::string ten = numbered_lines(1, 10);
  std::string twenty_5_13 = numbered_lines(1, 20), twenty_5_12 = numbered_lines(1, 20);
  // The newlines around `from` make the search match a whole line, so "5" cannot match inside 15.
  // The + 1 steps over the leading newline. The line must exist and cannot be the first, which has
  // no newline before it.
  const auto replace_line = [](std::string& text, const std::string& from, const std::string& to) {
    text.replace(text.find("\n" + from + "\n") + 1, from.size(), to);
  };
  replace_line(twenty_5_13, "5", "X");
  replace_line(twenty_5_13, "13", "Y");
  replace_line(twenty_5_12, "5", "X");
  replace_line(twenty_5_12, "12", "Y");

  // In a hunk header a count of 1 is left out, and a side with no lines starts at 0: deleting a
  // one-line file gives "-1 +0,0", adding two lines to nothing "-0,0 +1,2". Equal texts give no
  // headers at all, even when the names differ.
  const std::vector<Case> cases = {
      {"one changed line", ten, with_line_replaced(10, 5, "X"), "f", "f",
       "--- f\n+++ f\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n"},
      {"changes seven lines apart make two hunks", numbered_lines(1, 20), twenty_5_13, "f", "f",
       "--- f\n+++ f\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n"
       "@@ -10,7 +10,7 @@\n 10\n 11\n 12\n-13\n+Y\n 14\n 15\n 16\n"},
      {"changes six lines apart share a hunk", numbered_lines(1, 20), twenty_5_12, "f", "f",
       "--- f\n+++ f\n@@ -2,14 +2,14 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n 9\n 10\n 11\n-12\n+Y\n"
       " 13\n 14\n 15\n"},
      {"lost final newline", "a\nb\n", "a\nb", "f", "f",
       "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n"},
      {"context line without final newline", "a\nb", "A\nb", "f", "f",
       "--- f\n+++ f\n@@ -1,2 +1,2 @@\n-a\n+A\n b\n\\ No newline at end of file\n"},
      {"added file", "", "p\nq\n", "/dev/null", "n.txt",
       "--- /dev/null\n+++ n.txt\n@@ -0,0 +1,2 @@\n+p\n+q\n"},
      {"deleted one-line file", "o\n", "", "old.txt", "/dev/null",
       "--- old.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-o\n"},
      {"added empty file", "", "", "/dev/null", "e", ""},
      {"equal texts", ten, ten, "f", "f", ""},
      {"lone carriage return stays inside its line", "a\rb\nc\n", "a\rB\nc\n", "f", "f",
       "--- f\n+++ f\n@@ -1,2 +1,2 @@\n-a\rb\n+a\rB\n c\n"},
      {"insertion after the last line", "a\n", "a\nb\n", "f", "f",
       "--- f\n+++ f\n@@ -1 +1,2 @@\n a\n+b\n"},
      {"replaced block lists removals first", "k\n1\n2\nk\n", "k\nA\nB\nk\n", "f", "f",
       "--- f\n+++ f\n@@ -1,4 +1,4 @@\n k\n-1\n-2\n+A\n+B\n k\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snapshot_unified_diff(c.old_text, c.new_text, c.old_name, c.new_name), c.expected)
        << c.name;
  }
}

// Past the line diff's search bound the diff may be longer than the shortest, but its hunks,
// applied at the lines their headers name, still turn the old text into the new one.
TEST(SnapshotUnifiedDiffTest, FarApartTextsGiveDiffsThatApply) {
  for (const auto& pair : testing_support::far_apart_text_pairs()) {
    const auto diff = snapshot_unified_diff(pair.old_text, pair.new_text, "f", "f");
    const auto applied = snapshot_diff_check::apply(pair.old_text, diff);
    ASSERT_TRUE(applied.has_value()) << pair.name << ": " << applied.error();
    EXPECT_TRUE(*applied == pair.new_text) << pair.name;
  }
}

// A shadow repository whose trees are written entry by entry, so that a test can give a file
// any mode (the workspace snapshots only ever write 100644).
class SnapshotTreeDiffTest : public ::testing::Test {
 protected:
  using File = std::tuple<std::string, std::string, git_filemode_t>;  // top-level name, bytes, mode

  void SetUp() override {
    auto r = ShadowRepository::init(dir.path() / "shadow");
    ASSERT_TRUE(r) << r.error().display();
    repo.emplace(std::move(*r));
  }

  // Writes the blobs and one flat tree over them, and returns the tree's id in hex. The order of
  // `files` does not matter, as git's tree builder sorts its entries. A failure is recorded with
  // EXPECT, since ASSERT cannot be used in a function that returns a value, and gives an empty id.
  std::string tree(const std::vector<File>& files) {
    auto id = repo->with_repo_mut([&](git_repository* r) -> Result<std::string> {
      git_treebuilder* raw = nullptr;
      ZV_TRY(git::check(git_treebuilder_new(&raw, r, nullptr)));
      git::TreeBuilderPtr builder(raw);
      for (const auto& [name, bytes, mode] : files) {
        git_oid blob;
        ZV_TRY(git::check(git_blob_create_from_buffer(&blob, r, bytes.data(), bytes.size())));
        ZV_TRY(
            git::check(git_treebuilder_insert(nullptr, builder.get(), name.c_str(), &blob, mode)));
      }
      git_oid out;
      ZV_TRY(git::check(git_treebuilder_write(&out, builder.get())));
      return git::to_hex(out);
    });
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  }

  testing::TempDir dir;
  std::optional<ShadowRepository> repo;
};

constexpr auto kFile = GIT_FILEMODE_BLOB;
constexpr auto kExecutable = GIT_FILEMODE_BLOB_EXECUTABLE;
using Paths = std::vector<std::string>;

// `moved` has the bytes of `old.txt`, yet it is listed as an addition beside a deletion: no rename
// is detected. `keep` and `mode` differ in no byte and get neither a list entry nor a diff, which
// leaves four diffs.
TEST_F(SnapshotTreeDiffTest, ListsAddedModifiedAndDeletedWithTheirTexts) {
  const auto from = tree({{"keep", "same\n", kFile},
                          {"mode", "x\n", kFile},
                          {"old.txt", "o\n", kFile},
                          {"r.md", "1\n2\n", kFile}});
  const auto to = tree({{"keep", "same\n", kFile},
                        {"mode", "x\n", kExecutable},
                        {"moved", "o\n", kFile},
                        {"n.txt", "p\nq\n", kFile},
                        {"r.md", "1\nTWO\n", kFile}});
  auto diff = diff_snapshot_trees(*repo, from, to);
  ASSERT_TRUE(diff) << diff.error().display();
  EXPECT_EQ(diff->added, (Paths{"moved", "n.txt"}));
  EXPECT_EQ(diff->modified, Paths{"r.md"});  // a mode change alone is no modification
  EXPECT_EQ(diff->deleted, Paths{"old.txt"});
  // Counted before the lookups below, because operator[] on a map adds a key it does not find.
  ASSERT_EQ(diff->diffs.size(), 4u);
  EXPECT_EQ(diff->diffs["r.md"], "--- r.md\n+++ r.md\n@@ -1,2 +1,2 @@\n 1\n-2\n+TWO\n");
  EXPECT_EQ(diff->diffs["n.txt"], "--- /dev/null\n+++ n.txt\n@@ -0,0 +1,2 @@\n+p\n+q\n");
  EXPECT_EQ(diff->diffs["old.txt"], "--- old.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-o\n");
  EXPECT_EQ(diff->diffs["moved"], "--- /dev/null\n+++ moved\n@@ -0,0 +1 @@\n+o\n");
}

TEST_F(SnapshotTreeDiffTest, PathComparisonGivesTheDiffsListsWithoutReadingContents) {
  const auto from = tree({{"keep", "same\n", kFile},
                          {"mode", "x\n", kFile},
                          {"old.txt", "o\n", kFile},
                          {"r.md", "1\n", kFile}});
  const auto to = tree({{"keep", "same\n", kFile},
                        {"mode", "x\n", kExecutable},
                        {"n.txt", "p\n", kFile},
                        {"r.md", "2\n", kFile}});
  auto paths = compare_tree_paths(*repo, from, to);
  auto diff = diff_snapshot_trees(*repo, from, to);
  ASSERT_TRUE(paths && diff);
  EXPECT_EQ(paths->added, Paths{"n.txt"});
  EXPECT_EQ(paths->modified, Paths{"r.md"});
  EXPECT_EQ(paths->deleted, Paths{"old.txt"});
  EXPECT_EQ(std::tie(paths->added, paths->modified, paths->deleted),
            std::tie(diff->added, diff->modified, diff->deleted));
  EXPECT_FALSE(compare_tree_paths(*repo, from, "zz"));
}

// Hex digits parse in either case, so the upper-case id names the same tree; the result still
// carries the caller's spelling.
TEST_F(SnapshotTreeDiffTest, IdsAreEchoedAsGivenAndATreeEqualsItself) {
  const auto t = tree({{"a", "1\n", kFile}});
  std::string upper = t;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto diff = diff_snapshot_trees(*repo, upper, t);
  ASSERT_TRUE(diff) << diff.error().display();
  EXPECT_EQ(diff->from, upper);
  EXPECT_EQ(diff->to, t);
  EXPECT_TRUE(diff->added.empty() && diff->modified.empty() && diff->deleted.empty());
  EXPECT_TRUE(diff->diffs.empty());
}

// The lists go by the blobs, the diffs by the decoded text. 0xff and 0xfe are both decoded to
// U+FFFD (EF BF BD in UTF-8), so `bin` is modified but its diff is empty, while `swap` shows that
// character in its removed line.
TEST_F(SnapshotTreeDiffTest, InvalidUtf8IsDiffedAsReplacementCharacters) {
  const auto from = tree({{"bin", "a\xff\n", kFile}, {"swap", "\xfe\n", kFile}});
  const auto to = tree({{"bin", "a\xfe\n", kFile}, {"swap", "ok\n", kFile}});
  auto diff = diff_snapshot_trees(*repo, from, to);
  ASSERT_TRUE(diff) << diff.error().display();
  EXPECT_EQ(diff->modified, (Paths{"bin", "swap"}));
  // Bytes that differ only inside invalid sequences read as the same text.
  EXPECT_EQ(diff->diffs["bin"], "");
  EXPECT_EQ(diff->diffs["swap"], "--- swap\n+++ swap\n@@ -1 +1 @@\n-\xEF\xBF\xBD\n+ok\n");
}

TEST_F(SnapshotTreeDiffTest, BadIdsFail) {
  const auto t = tree({{"a", "1\n", kFile}});
  struct Case {
    std::string from, to;
    ZevirodevError::Kind kind;
    std::string message;
  };
  // One id of the pair is good in each case, so the error comes from the other. With an empty
  // `message` just the kind of error is compared.
  const std::vector<Case> cases = {
      {"zz", t, ZevirodevError::Kind::InvalidOperation, "Invalid operation: Invalid OID: zz"},
      {t, "", ZevirodevError::Kind::InvalidOperation, "Invalid operation: Invalid OID: "},
      {t, "abc", ZevirodevError::Kind::Git, ""},  // padded with zeros, not in the repository
  };
  for (const auto& c : cases) {
    auto diff = diff_snapshot_trees(*repo, c.from, c.to);
    ASSERT_FALSE(diff) << c.from << " " << c.to;
    EXPECT_EQ(diff.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(diff.error().display(), c.message);
    }
  }
}

}  // namespace
}  // namespace zv
