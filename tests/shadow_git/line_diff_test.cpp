/*
 * Checks line diffs by replaying them. Random or hand-made sequences of line ids go through
 * edit_script_ids, and expect_applying_script walks the resulting script over both inputs; the
 * kept lines are then measured against lcs_length or the script against the unbounded search. Two
 * tests pass text lines to edit_script instead, and group_hunks is tested on scripts built by
 * hand. The random generators have fixed seeds, so a failing round number points at the same input
 * on every run.
 */
#include "shadow_git/line_diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/far_apart_texts.hpp"
#include "unbounded_line_diff.hpp"

namespace zv::line_diff {
namespace {

// Length of the longest common subsequence, from a full table: t[i][j] is the answer for the first
// i ids of a and the first j of b. Row 0 and column 0 stay 0, so an empty input gives 0. Time and
// memory grow with the product of the lengths, so it suits inputs of some hundred lines.
std::size_t lcs_length(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    }
  }
  return t[a.size()][b.size()];
}

// Checks that `script` turns a into b, keeps only equal lines and puts every deletion of a
// change run before its insertions; returns the number of kept lines.
std::size_t expect_applying_script(const std::vector<std::uint32_t>& a,
                                   const std::vector<std::uint32_t>& b,
                                   const std::vector<Edit>& script) {
  std::size_t i = 0, j = 0, keeps = 0;
  bool inserted_in_run = false;
  for (const Edit e : script) {
    switch (e) {
      case Edit::Keep:
        EXPECT_TRUE(i < a.size() && j < b.size() && a[i] == b[j]) << "keeps a changed line";
        // EXPECT_TRUE does not stop the function, so this return keeps i and j from running past
        // the inputs. ASSERT macros are no option in a function that returns a value.
        if (i >= a.size() || j >= b.size()) return keeps;
        ++i, ++j, ++keeps;
        inserted_in_run = false;
        break;
      case Edit::Delete:
        EXPECT_LT(i, a.size());
        // Only a Keep clears the flag, so Delete, Insert, Delete fails, while Delete, Insert,
        // Keep, Delete passes.
        EXPECT_FALSE(inserted_in_run) << "deletion after an insertion in one change run";
        if (i >= a.size()) return keeps;
        ++i;
        break;
      case Edit::Insert:
        EXPECT_LT(j, b.size());
        if (j >= b.size()) return keeps;
        ++j;
        inserted_in_run = true;
        break;
    }
  }
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
  return keeps;
}

// The same, and the script is as short as possible.
void expect_sound_script(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                         const std::vector<Edit>& script) {
  // With k kept lines a script has a.size() + b.size() - k steps, so the most keeps means the
  // fewest steps. For a = {1, 2} and b = {2} one keep gives 2 + 1 - 1 = 2 steps: Delete, Keep.
  EXPECT_EQ(expect_applying_script(a, b, script), lcs_length(a, b)) << "script is not minimal";
}

TEST(LineDiffTest, RandomInputsGiveMinimalValidScripts) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    // Few distinct ids over at most 13 lines give many repeated lines and rival scripts; an
    // alphabet of 1 makes all lines equal, and a length of 0 covers empty inputs.
    const std::uint32_t alphabet = 1 + rng() % 6;
    std::vector<std::uint32_t> a(rng() % 14), b(rng() % 14);
    for (auto& x : a) x = rng() % alphabet;
    for (auto& x : b) x = rng() % alphabet;
    SCOPED_TRACE(round);
    expect_sound_script(a, b, edit_script_ids(a, b));
    if (HasFailure()) return;
  }
}

TEST(LineDiffTest, EditedCopiesOfLongInputsStayMinimal) {
  // Larger inputs reach the divide-and-conquer recursion several levels deep.
  std::mt19937 rng(777);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::uint32_t> a(300 + rng() % 200);
    for (auto& x : a) x = rng() % 40;
    std::vector<std::uint32_t> b = a;
    const int edits = 1 + static_cast<int>(rng() % 60);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0:
          b.erase(b.begin() + static_cast<long>(at));
          break;
        case 1:
          b.insert(b.begin() + static_cast<long>(at), rng() % 40);
          break;
        default:
          b[at] = rng() % 40;
          break;
      }
    }
    SCOPED_TRACE(round);
    expect_sound_script(a, b, edit_script_ids(a, b));
    if (HasFailure()) return;
  }
}

TEST(LineDiffTest, LinesCompareByteForByte) {
  // The line end is part of the line: "b\n" differs from "b" and "c" from "c\r\n", so only the
  // first line is kept.
  const std::vector<std::string_view> old_lines = {"a\n", "b\n", "c"};
  const std::vector<std::string_view> new_lines = {"a\n", "b", "c\r\n"};
  const std::vector<Edit> expected = {Edit::Keep, Edit::Delete, Edit::Delete, Edit::Insert,
                                      Edit::Insert};
  EXPECT_EQ(edit_script(old_lines, new_lines), expected);
}

TEST(LineDiffTest, FullRewriteIsAllDeletionsThenInsertions) {
  std::vector<std::string> a, b;
  for (int i = 0; i < 2000; ++i) {
    a.push_back("old " + std::to_string(i));
    b.push_back("new " + std::to_string(i));
  }
  const std::vector<std::string_view> av(a.begin(), a.end()), bv(b.begin(), b.end());
  const auto script = edit_script(av, bv);
  // No line is shared, so the script has 2000 + 2000 steps. The size must hold before the halves
  // are addressed by begin() + 2000.
  ASSERT_EQ(script.size(), 4000u);
  EXPECT_TRUE(
      std::all_of(script.begin(), script.begin() + 2000, [](Edit e) { return e == Edit::Delete; }));
  EXPECT_TRUE(
      std::all_of(script.begin() + 2000, script.end(), [](Edit e) { return e == Edit::Insert; }));
}

// A script with one replaced line at each of the given 0-based positions of `length` lines.
std::vector<Edit> replacements_at(std::size_t length, const std::vector<std::size_t>& at) {
  std::vector<Edit> s;
  for (std::size_t i = 0; i < length; ++i) {
    // A replacement takes one line from each side, so both texts have `length` lines and a
    // position counts the same in old and new.
    if (std::find(at.begin(), at.end(), i) != at.end()) {
      s.push_back(Edit::Delete);
      s.push_back(Edit::Insert);
    } else {
      s.push_back(Edit::Keep);
    }
  }
  return s;
}

TEST(LineDiffTest, HunkGroupingTable) {
  struct Case {
    const char* name;
    std::vector<Edit> script;
    std::vector<std::array<std::size_t, 4>> ranges;  // old start, old count, new start, new count
  };
  const std::vector<Case> cases = {
      {"no change", replacements_at(5, {}), {}},
      {"one change in the middle", replacements_at(10, {4}), {{1, 7, 1, 7}}},
      {"six unchanged lines between changes join", replacements_at(20, {4, 11}), {{1, 14, 1, 14}}},
      {"seven unchanged lines between changes split",
       replacements_at(20, {4, 12}),
       {{1, 7, 1, 7}, {9, 7, 9, 7}}},
      {"change at the top", replacements_at(6, {0}), {{0, 4, 0, 4}}},
      {"change at the bottom", replacements_at(6, {5}), {{2, 4, 2, 4}}},
      {"insertions into nothing", {Edit::Insert, Edit::Insert}, {{0, 0, 0, 2}}},
      {"deletion of everything", {Edit::Delete}, {{0, 1, 0, 0}}},
  };
  for (const auto& c : cases) {
    const auto hunks = group_hunks(c.script, 3);
    ASSERT_EQ(hunks.size(), c.ranges.size()) << c.name;
    for (std::size_t h = 0; h < hunks.size(); ++h) {
      const std::array<std::size_t, 4> got = {hunks[h].old_start, hunks[h].old_count,
                                              hunks[h].new_start, hunks[h].new_count};
      EXPECT_EQ(got, c.ranges[h]) << c.name << " hunk " << h;
    }
  }
}

// Lines of source-like text: a few lines repeat very often, the rest are rarer.
std::vector<std::uint32_t> source_like_ids(std::size_t count, std::mt19937& rng) {
  std::vector<std::uint32_t> ids(count);
  // About a third of the draws take one of 8 common ids, the others one of 4000 ids from 8 to
  // 4007; 4008 is therefore the alphabet for edits from the same range.
  for (auto& id : ids) id = rng() % 3 == 0 ? rng() % 8 : 8 + rng() % 4000;
  return ids;
}

// Applies `edits` random edits to a copy of `a`: deletions, insertions and replacements by ids
// below `alphabet`, and moves of whole blocks.
std::vector<std::uint32_t> edited_copy(const std::vector<std::uint32_t>& a, int edits,
                                       std::uint32_t alphabet, std::mt19937& rng) {
  std::vector<std::uint32_t> b = a;
  for (int e = 0; e < edits && !b.empty(); ++e) {
    const std::size_t at = rng() % b.size();
    switch (rng() % 4) {
      case 0:
        b.erase(b.begin() + static_cast<long>(at));
        break;
      case 1:
        b.insert(b.begin() + static_cast<long>(at), rng() % alphabet);
        break;
      case 2:
        b[at] = rng() % alphabet;
        break;
      default: {
        // The block is cut at the end of b. Its target is chosen after the removal and may be
        // b.size(), which puts the block last.
        const std::size_t length = std::min<std::size_t>(1 + rng() % 12, b.size() - at);
        std::vector<std::uint32_t> block(b.begin() + static_cast<long>(at),
                                         b.begin() + static_cast<long>(at + length));
        b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + length));
        const std::size_t to = b.empty() ? 0 : rng() % (b.size() + 1);
        b.insert(b.begin() + static_cast<long>(to), block.begin(), block.end());
        break;
      }
    }
  }
  return b;
}

// Wherever no search reaches its bound the script is the one the unbounded search gives, so
// every diff of ordinary edits keeps its text.
TEST(LineDiffTest, WithinTheBoundScriptsEqualTheUnboundedSearch) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 4000; ++round) {
    const std::uint32_t alphabet = 1 + rng() % 8;
    std::vector<std::uint32_t> a(rng() % 40), b(rng() % 40);
    for (auto& x : a) x = rng() % alphabet;
    for (auto& x : b) x = rng() % alphabet;
    // Compares whole scripts, not lengths, because several different scripts can be equally short.
    ASSERT_EQ(edit_script_ids(a, b), unbounded::edit_script_ids(a, b)) << "random round " << round;
  }
  int compared = 0;
  for (int round = 0; round < 60; ++round) {
    const auto a = source_like_ids(200 + rng() % 3000, rng);
    const auto b = edited_copy(a, 1 + static_cast<int>(rng() % 80), 4008, rng);
    const auto exact = unbounded::edit_script_ids(a, b);
    // Up to 500 changed lines no search needs 256 rounds; more may reach the bound.
    const auto changed =
        exact.size() - static_cast<std::size_t>(std::count(exact.begin(), exact.end(), Edit::Keep));
    // Deletions and insertions count separately, so one replaced line adds 2 to `changed`.
    if (changed > 500) continue;
    ++compared;
    ASSERT_EQ(edit_script_ids(a, b), exact) << "edit round " << round;
  }
  // Keeps the test from passing with most rounds skipped.
  EXPECT_GT(compared, 50);
}

// A tight bound makes nearly every search stop early: the scripts grow longer than minimal, yet
// each still turns a into b, and a bound the searches never reach changes nothing.
TEST(LineDiffTest, TightBoundsGiveLongerScriptsThatStillApply) {
  std::mt19937 rng(99);
  int longer = 0;
  for (int round = 0; round < 2000; ++round) {
    const std::uint32_t alphabet = 1 + rng() % 10;
    std::vector<std::uint32_t> a(rng() % 60), b(rng() % 60);
    for (auto& x : a) x = rng() % alphabet;
    for (auto& x : b) x = rng() % alphabet;
    const std::size_t minimal = lcs_length(a, b);
    for (const std::size_t bound : {1, 2, 3, 7}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " bound " << bound);
      const std::size_t keeps = expect_applying_script(a, b, edit_script_ids(a, b, bound));
      if (HasFailure()) return;
      // Fewer keeps than the longest common subsequence means a longer script. A round can count
      // up to four times, once per bound.
      if (keeps < minimal) ++longer;
    }
    // Two inputs of at most 59 lines need at most 118 changes, far below a bound of 1000.
    ASSERT_EQ(edit_script_ids(a, b, 1000), unbounded::edit_script_ids(a, b)) << round;
  }
  EXPECT_GT(longer, 1000) << "the bound never took effect";
}

// Texts far apart reach the default bound: the script differs from the unbounded search's, is
// never shorter, and still applies.
TEST(LineDiffTest, FarApartTextsReachTheDefaultBoundAndStillApply) {
  for (const auto& pair : testing_support::far_apart_text_pairs()) {
    SCOPED_TRACE(pair.name);
    // Shared by both texts, so that equal lines get the same id on either side.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    const auto to_ids = [&](std::string_view text) {
      std::vector<std::uint32_t> out;
      for (std::size_t start = 0; start < text.size();) {
        // Without a final newline find gives npos and the minimum falls back to the last
        // character. For "a\nb" the lines are [0, 2) and [2, 3), and the newline stays with its
        // line.
        const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
        out.push_back(ids.try_emplace(text.substr(start, end - start), ids.size()).first->second);
        start = end;
      }
      return out;
    };
    const auto a = to_ids(pair.old_text);
    const auto b = to_ids(pair.new_text);
    const auto script = edit_script_ids(a, b);
    const auto exact = unbounded::edit_script_ids(a, b);
    EXPECT_NE(script, exact) << "the bound was not reached";
    EXPECT_LE(expect_applying_script(a, b, script),
              static_cast<std::size_t>(std::count(exact.begin(), exact.end(), Edit::Keep)));
  }
}

}  // namespace
}  // namespace zv::line_diff
