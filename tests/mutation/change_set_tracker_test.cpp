/*
 * Checks what ChangeSetTracker stores in the change_sets table for created, modified and deleted
 * files, and which texts become NULL when a row would grow too large. Each tracker writes under a
 * mutation window, which open_window must create first, since a row for an unknown window is
 * refused. Rows are read back with SQL and compared as text joined by "|". The size tests take
 * their limits from ChangeSetLimit, whose text_budget gives the bytes left for the texts of a
 * given path.
 */
#include "mutation/change_set_tracker.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "mutation/change_set_limit.hpp"
#include "mutation/db_fixture.hpp"
#include "mutation/window_manager.hpp"

namespace zv {
namespace {

class ChangeSetTrackerTest : public testing_db::DbFixture {
 protected:
  // A failure is recorded with EXPECT because the function returns a value, which ASSERT does not
  // allow. The empty id returned then would make the test's later inserts fail too.
  std::string open_window() {
    MutationWindowManager windows(db_);
    auto id = windows.open_window("fs_write", "b", "run-1");
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
  std::string row(const std::string& id) {
    // In SQL, joining anything with NULL gives NULL, so each column that may be NULL is replaced
    // by the word first; otherwise one of them would blank the whole row.
    return scalar(
        "SELECT mutation_window_id||'|'||file_path||'|'||operation||'|'||"
        "coalesce(content_before,'NULL')||'|'||coalesce(content_after,'NULL')||'|'||"
        "coalesce(diff,'NULL') FROM change_sets WHERE id='" +
        id + "'");
  }
};

TEST_F(ChangeSetTrackerTest, EachOperationStoresItsColumns) {
  const auto window = open_window();
  ChangeSetTracker tracker(db_, window);
  const auto created = tracker.record_create("/ws/new.txt", "fresh\n");
  const auto modified = tracker.record_modify("/ws/f.txt", "a\nb\nc\n", "a\nB\nc\n");
  const auto deleted = tracker.record_delete("/ws/old.txt", "gone\n");
  ASSERT_TRUE(created && modified && deleted);
  EXPECT_EQ(row(*created), window + "|/ws/new.txt|create|NULL|fresh\n|NULL");
  // The header puts "a/" or "b/" before the stored path, and an absolute path therefore shows two
  // slashes.
  EXPECT_EQ(row(*modified), window +
                                "|/ws/f.txt|modify|a\nb\nc\n|a\nB\nc\n|"
                                "--- a//ws/f.txt\n+++ b//ws/f.txt\n a\n-b\n+B\n c\n");
  EXPECT_EQ(row(*deleted), window + "|/ws/old.txt|delete|gone\n|NULL|NULL");

  const auto changes = tracker.changes();
  ASSERT_EQ(changes.size(), 3u);
  // Changes are listed in the order they were recorded.
  EXPECT_EQ(changes[0].id, *created);
  EXPECT_EQ(changes[1].operation, ChangeOperation::Modify);
  EXPECT_EQ(changes[2].content_before, "gone\n");
}

TEST_F(ChangeSetTrackerTest, PathBytesThatAreNotUtf8AreReplaced) {
  ChangeSetTracker tracker(db_, open_window());
  const auto id = tracker.record_create(std::string("/ws/caf\xe9.txt"), "x");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(scalar("SELECT file_path FROM change_sets WHERE id='" + *id + "'"),
            "/ws/caf\xef\xbf\xbd.txt");
}

TEST_F(ChangeSetTrackerTest, RefusedInsertReportsTheFixedTextAndTracksNothing) {
  ChangeSetTracker tracker(db_, "no-such-window");
  // The tracker is built without complaint; the unknown window only shows when the first row is
  // inserted.
  auto refused = tracker.record_create("/ws/a", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), -32002);
  EXPECT_NE(
      refused.error().display().find("Execute returned results - did you mean to call query?"),
      std::string::npos)
      << refused.error().display();
  // A change that did not reach the table must not stay in the list either.
  EXPECT_TRUE(tracker.changes().empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM change_sets"), "0");
}

// Rows whose texts may hold 64 bytes for the path "/ws/f": the texts are kept in column order
// while they fit, a modification missing either text has no diff, and the new text counts as
// stored (ill-formed bytes replaced).
TEST_F(ChangeSetTrackerTest, TextsThatDoNotFitTheRowAreStoredAsNull) {
  const std::string file = "/ws/f";
  // The bytes taken by this path and the other columns are found by subtraction, so the test does
  // not repeat that sum. A limit of that amount plus 64 then leaves exactly 64 for the texts,
  // which the assertion below confirms.
  const std::uint64_t fixed = 1000 - ChangeSetLimit(1000).text_budget(file);
  const ChangeSetLimit limit(fixed + 64);
  ASSERT_EQ(limit.text_budget(file), 64u);
  const std::string header = "--- a//ws/f\n+++ b//ws/f\n";
  const std::string l20(19, 'o');
  const std::string n20(19, 'n');
  // In expected, "NULL" stands for a missing text and nothing between the bars for an empty one.
  struct Case {
    const char* name;
    ChangeOperation op;
    std::optional<std::string> old_text;
    std::string new_bytes;
    std::string expected;  // content_before|content_after|diff
  };
  // The header is 24 bytes, so the all_fit row needs 2 + 2 + 30 = 34 of its 64. In diff_over the
  // texts take 40 and leave 24, too little for a diff of 24 + 21 + 21 = 66. With an old text of 2
  // bytes, a new one of 63 makes 65 and is dropped. Thirty bad bytes count as 90 once replaced. An
  // old text that does not fit uses up nothing, so a new one can still be stored.
  const Case cases[] = {
      {"all_fit", ChangeOperation::Modify, "a\n", "b\n", "a\n|b\n|" + header + "-a\n+b\n"},
      {"diff_over", ChangeOperation::Modify, l20 + "\n", n20 + "\n", l20 + "\n|" + n20 + "\n|NULL"},
      {"old_at_budget", ChangeOperation::Modify, std::string(64, 'o'), "",
       std::string(64, 'o') + "||NULL"},
      {"old_over", ChangeOperation::Modify, std::string(65, 'o'), "b\n", "NULL|b\n|NULL"},
      {"old_unread", ChangeOperation::Modify, std::nullopt, "b\n", "NULL|b\n|NULL"},
      {"new_over_what_old_left", ChangeOperation::Modify, "a\n", std::string(63, 'n'),
       "a\n|NULL|NULL"},
      {"new_over_once_replaced", ChangeOperation::Modify, "", std::string(30, '\xff'),
       "|NULL|NULL"},
      {"create_at_budget", ChangeOperation::Create, std::nullopt, std::string(64, 'n'),
       "NULL|" + std::string(64, 'n') + "|NULL"},
      {"create_over", ChangeOperation::Create, std::nullopt, std::string(65, 'n'),
       "NULL|NULL|NULL"},
      {"delete_at_budget", ChangeOperation::Delete, std::string(64, 'o'), "",
       std::string(64, 'o') + "|NULL|NULL"},
      {"delete_over", ChangeOperation::Delete, std::string(65, 'o'), "", "NULL|NULL|NULL"},
  };
  const std::string window = open_window();
  for (const Case& c : cases) {
    ChangeSetTracker tracker(db_, window, limit);
    auto id = c.op == ChangeOperation::Create ? tracker.record_create(file, c.new_bytes)
              : c.op == ChangeOperation::Modify
                  ? tracker.record_modify(file, c.old_text, c.new_bytes)
                  : tracker.record_delete(file, c.old_text);
    ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error().display();
    EXPECT_EQ(scalar("SELECT coalesce(content_before,'NULL')||'|'||coalesce(content_after,'NULL')"
                     "||'|'||coalesce(diff,'NULL') FROM change_sets WHERE id='" +
                     *id + "'"),
              c.expected)
        << c.name;
  }
}

// SQLite refuses a record longer than the connection's length limit: with the connection and
// the tracker set to the same small limit, texts that fill the budget of a long path to the byte
// are stored, so the room kept for the other columns and the header is enough.
TEST_F(ChangeSetTrackerTest, TextsFillingTheBudgetFitTheDatabasesOwnLimit) {
  constexpr int kRow = 4096;
  // This lowers the limit for the fixture's connection, so the window opened below must fit in
  // 4096 bytes as well.
  ASSERT_TRUE(db_->call([](sqlite3* c) { return sqlite3_limit(c, SQLITE_LIMIT_LENGTH, kRow); })
                  .has_value());
  const ChangeSetLimit limit(kRow);
  const std::string file = "/ws/" + std::string(1000, 'p');
  const std::uint64_t budget = limit.text_budget(file);
  const std::string window = open_window();
  ChangeSetTracker tracker(db_, window, limit);
  const std::string full(budget, 'x');
  auto created = tracker.record_create(file, full);
  ASSERT_TRUE(created.has_value()) << created.error().display();
  // length() counts characters for text, which equals bytes here because the content is plain
  // ASCII.
  EXPECT_EQ(scalar("SELECT length(content_after) FROM change_sets WHERE id='" + *created + "'"),
            std::to_string(budget));
  // Rounding down and giving the rest to the new text makes the two add up to the budget even when
  // it is odd. Nothing is left for a diff, so it must be NULL while both texts are stored.
  const std::string half(budget / 2, 'o');
  auto modified = tracker.record_modify(file, half, std::string(budget - half.size(), 'n'));
  ASSERT_TRUE(modified.has_value()) << modified.error().display();
  EXPECT_EQ(scalar("SELECT (content_before IS NOT NULL)||(content_after IS NOT NULL)||"
                   "(diff IS NULL) FROM change_sets WHERE id='" +
                   *modified + "'"),
            "111");
  // The limit is in force: one byte more is refused by SQLite itself.
  EXPECT_EQ(scalar("SELECT length(zeroblob(4096))"), "4096");
  // The refused statement gives no value, and scalar returns an empty string for it.
  EXPECT_EQ(scalar("SELECT length(zeroblob(4097))"), "");
}

// The constant the tracker judges by is what the engine's own connection allows.
TEST_F(ChangeSetTrackerTest, TheRowLimitIsTheConnectionsLengthLimit) {
  // A negative value makes sqlite3_limit report the current limit without changing it.
  auto allowed = db_->call([](sqlite3* c) { return sqlite3_limit(c, SQLITE_LIMIT_LENGTH, -1); });
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(static_cast<std::uint64_t>(*allowed), kChangeSetRowBytes);
}

TEST(ChangeSetLimitTest, TheBudgetIsTheRowLessTheStoredPathAndTheFixedColumns) {
  const ChangeSetLimit limit(1000);
  // The two bytes of "/a" come straight off the budget.
  EXPECT_EQ(limit.text_budget("/a") + 2, limit.text_budget(""));
  // An ill-formed byte of the path is stored as three.
  EXPECT_EQ(limit.text_budget(std::string("/\xff")) + 2, limit.text_budget("/a"));
  EXPECT_LT(limit.text_budget(""), 1000u);
  // The limit is smaller than the fixed columns alone. The budget stops at 0, where an unsigned
  // subtraction would wrap round to a huge number.
  EXPECT_EQ(ChangeSetLimit(10).text_budget("/a"), 0u);
  EXPECT_EQ(ChangeSetLimit().row_bytes(), 1'000'000'000u);
}

}  // namespace
}  // namespace zv
