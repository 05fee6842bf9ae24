/*
 * Checks the two halves of the changeset code: applying a patch to a text and printing the
 * difference of two texts. Two parameterized suites run tables of literal inputs and compare whole
 * results, so a single wrong byte, line terminators included, fails a case. Later tests cover what
 * a table shows badly: how the path goes into the header, how short the edit script is for
 * repeated lines, and long inputs, where the diff is judged by applying it rather than by its
 * exact text.
 */
#include "mutation/changeset.hpp"

#include <gtest/gtest.h>

#include <string>

#include "apply_changeset_diff.hpp"
#include "support/far_apart_texts.hpp"

namespace zv {
namespace {

// One row of the apply_patch table. The name becomes the suffix of the generated test name, so it
// must be unique in the table and hold just letters, digits and underscores.
struct PatchCase {
  const char* name;
  std::string content;
  std::string patch;
  std::string expected;
};

class ApplyPatch : public ::testing::TestWithParam<PatchCase> {};

// Patch lines act in order on the text as it stands. For content "a\nb\nc\n" and patch "-b\n+d\n",
// the removal cuts "b" but leaves its LF, giving "a\n\nc\n", and the addition then goes to the
// end, giving "a\n\nc\nd\n".
TEST_P(ApplyPatch, GivesExpectedText) {
  const auto& c = GetParam();
  auto patched = changeset::apply_patch(c.content, c.patch);
  // Stops the case here on an error, because the next line dereferences the result.
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ(*patched, c.expected);
}

// A removal is a substring search, not a line match: "-lo w" cuts "lo w" out of "hello world" and
// leaves "helorld". Text that isn't found is skipped without an error. Lines starting with "---"
// or "+++" count as headers, so a removal of "--x" cannot be written as "---x".
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyPatch,
    ::testing::Values(
        PatchCase{"removal_keeps_lf_and_addition_lands_at_end", "a\nb\nc\n", "-b\n+d\n",
                  "a\n\nc\nd\n"},
        PatchCase{"addition_continues_unterminated_last_line", "x", "+y", "xy\n"},
        PatchCase{"removal_takes_first_occurrence_only", "aa", "-a", "a"},
        PatchCase{"removal_finds_text_inside_a_line", "hello world\n", "-lo w", "helorld\n"},
        PatchCase{"missing_text_changes_nothing", "abc\n", "-z\n", "abc\n"},
        PatchCase{"bare_minus_changes_nothing", "abc\n", "-\n", "abc\n"},
        PatchCase{"bare_plus_appends_lone_lf", "a\n", "+\n", "a\n\n"},
        PatchCase{"headers_context_and_hunks_ignored", "a\nb\n",
                  "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n b\nzzz\n", "a\nb\n"},
        PatchCase{"empty_patch_returns_content", "keep\n", "", "keep\n"},
        PatchCase{"crlf_terminator_dropped_with_lf", "a\n", "+k\r\n", "a\nk\n"},
        PatchCase{"final_fragment_keeps_trailing_cr", "", "+k\r", "k\r\n"},
        PatchCase{"inner_cr_stays_in_line", "", "+a\rb\n", "a\rb\n"},
        PatchCase{"empty_lines_skipped", "a\n", "\n\n+b\n\r\n", "a\nb\n"},
        PatchCase{"later_line_sees_earlier_addition", "", "+new\n-new\n", "\n"},
        PatchCase{"minus_minus_minus_is_header_not_removal", "--x\n", "---x\n", "--x\n"},
        PatchCase{"plus_plus_plus_is_header_not_addition", "", "+++x\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the diff table. The header is the same for each row, so the row holds just what
// follows it, and equal texts have an empty body.
struct DiffCase {
  const char* name;
  std::string old_text;
  std::string new_text;
  std::string body;  // the text after the two header lines
};

class UnifiedDiff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(UnifiedDiff, PrintsHeaderAndGroups) {
  const auto& c = GetParam();
  EXPECT_EQ(changeset::generate_unified_diff(c.old_text, c.new_text, "f"),
            "--- a/f\n+++ b/f\n" + c.body);
}

// Builds the lines from..to, both ends included: numbered(1, 2) gives "l1\nl2\n". A range with
// from above to gives an empty string.
std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "l" + std::to_string(i) + "\n";
  return out;
}

// A group keeps up to three equal lines on each side of a change. With seven equal lines between
// two changes, l1 to l3 and l5 to l7 are kept, l4 is dropped and an empty line separates the
// groups; with six the contexts touch and one group remains. Lines keep their own terminators, so
// "x" against "x\n" prints "-x+x\n" with nothing between the two.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnifiedDiff,
    ::testing::Values(DiffCase{"equal_texts_give_only_header", "a\nb\n", "a\nb\n", ""},
                      DiffCase{"both_empty_give_only_header", "", "", ""},
                      DiffCase{"one_line_replaced", "a\nb\nc\n", "a\nB\nc\n", " a\n-b\n+B\n c\n"},
                      DiffCase{"addition_to_empty_without_terminator", "", "x", "+x"},
                      DiffCase{"lost_terminator_counts_as_change", "x", "x\n", "-x+x\n"},
                      DiffCase{"appended_line", "hello\n", "hello\nworld\n", " hello\n+world\n"},
                      DiffCase{"crlf_and_lf_lines_differ", "a\r\nb\n", "a\nb\n", "-a\r\n+a\n b\n"},
                      DiffCase{"lone_cr_ends_a_line", "a\rb\r", "a\rc\r", " a\r-b\r+c\r"},
                      DiffCase{"replaced_block_lists_all_removals_first", "k\na\nb\nk\n",
                               "k\nx\ny\nk\n", " k\n-a\n-b\n+x\n+y\n k\n"},
                      DiffCase{"leading_and_trailing_context_cut_to_three", numbered(1, 10),
                               numbered(1, 4) + "X\n" + numbered(6, 10),
                               " l2\n l3\n l4\n-l5\n+X\n l6\n l7\n l8\n"},
                      DiffCase{"seven_equal_lines_apart_split_groups",
                               "A\n" + numbered(1, 7) + "B\n", "a\n" + numbered(1, 7) + "b\n",
                               "-A\n+a\n l1\n l2\n l3\n\n l5\n l6\n l7\n-B\n+b\n"},
                      DiffCase{"six_equal_lines_apart_stay_one_group",
                               "A\n" + numbered(1, 6) + "B\n", "a\n" + numbered(1, 6) + "b\n",
                               "-A\n+a\n l1\n l2\n l3\n l4\n l5\n l6\n-B\n+b\n"},
                      DiffCase{"deleted_everything", "a\nb\n", "", "-a\n-b\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The prefix "a/" is put before the path unchanged, so an absolute path gives a double slash.
TEST(UnifiedDiffHeader, UsesPathAsGivenWithPrefixes) {
  EXPECT_EQ(changeset::generate_unified_diff("", "", "/abs/ws/f.txt"),
            "--- a//abs/ws/f.txt\n+++ b//abs/ws/f.txt\n");
}

// The diff must stay minimal on inputs where lines repeat: count the changed lines.
TEST(UnifiedDiffMinimality, RepeatedLinesGiveShortestScript) {
  // Deleting the first "a" and appending one at the end turns the old text into the new one, which
  // is two changed lines. Replacing the whole block would give twelve.
  const std::string old_text = "a\nb\na\nb\na\nb\n";
  const std::string new_text = "b\na\nb\na\nb\na\n";
  const auto diff = changeset::generate_unified_diff(old_text, new_text, "f");
  int changes = 0;
  // Starts after the second LF, since the header lines also begin with '-' and '+' and would be
  // counted.
  std::size_t pos = diff.find('\n', diff.find('\n') + 1) + 1;
  // Relies on each diff line ending in LF, which holds because both texts do. Without a final LF,
  // find would give npos, npos + 1 would wrap to 0 and the scan would start again at the header.
  for (; pos < diff.size(); pos = diff.find('\n', pos) + 1) {
    if (diff[pos] == '-' || diff[pos] == '+') ++changes;
  }
  EXPECT_EQ(changes, 2);
}

// Past the line diff's search bound the diff may be longer than the shortest, but applied to the
// old text it still gives the new one; and the check itself rejects a diff applied to a text it
// was not made for.
TEST(UnifiedDiffApplies, FarApartTextsGiveDiffsThatTurnOldIntoNew) {
  const auto pairs = testing_support::far_apart_text_pairs();
  for (const auto& pair : pairs) {
    const auto diff = changeset::generate_unified_diff(pair.old_text, pair.new_text, "f");
    EXPECT_TRUE(changeset_diff_check::diff_turns(pair.old_text, pair.new_text, diff)) << pair.name;
  }
  const auto diff = changeset::generate_unified_diff(pairs[0].old_text, pairs[0].new_text, "f");
  // These two checks guard the checker itself: if diff_turns accepted everything, the loop above
  // would prove nothing. The first needs at least two pairs with different new texts.
  EXPECT_FALSE(changeset_diff_check::diff_turns(pairs[0].old_text, pairs[1].new_text, diff));
  EXPECT_FALSE(
      changeset_diff_check::diff_turns(pairs[0].old_text, pairs[0].new_text + "extra\n", diff));
}

}  // namespace
}  // namespace zv
