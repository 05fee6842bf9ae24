/*
 * Tests the manager of mutation windows against a real SQLite database. A window is both a row in
 * mutation_windows and an id in the manager's list of active ones, and most tests compare the two
 * after opening, closing or failing. The rule they check is that the list follows the database: an
 * id is listed once its insert has succeeded and leaves once its close has been stored.
 */
#include "mutation/window_manager.hpp"

#include <gtest/gtest.h>

#include "mutation/db_fixture.hpp"
#include "storage/mutation_records.hpp"
#include "support/full_match.hpp"

namespace zv {
namespace {

// The text a refused insert must carry in its error in place of SQLite's own message.
const char* kFixedInner = "Execute returned results - did you mean to call query?";

class WindowManager : public testing_db::DbFixture {};

TEST_F(WindowManager, OpenStoresAnOpenRowAndListsIt) {
  MutationWindowManager windows(db_);
  auto id = windows.open_window("fs_write", "tree-before", "run-1");
  ASSERT_TRUE(id.has_value()) << id.error().display();
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(testing_support::full_match(
      *id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // In SQL, joining NULL with || makes the whole string NULL, so the two columns that are still
  // empty go through quote(), which turns NULL into the word. The confidence is already "high"
  // before any close.
  EXPECT_EQ(scalar("SELECT execution_id||'|'||snapshot_before||'|'||agent_run_id||'|'||"
                   "confidence||'|'||quote(snapshot_after)||'|'||quote(ended_at) FROM "
                   "mutation_windows WHERE id='" +
                   *id + "'"),
            "fs_write|tree-before|run-1|high|NULL|NULL");
  EXPECT_EQ(windows.active_ids(), std::vector<std::string>{*id});
}

// The window opened last is closed first, so the list has to drop ids by value and not by
// position. A row starts out as "high", so it is the low one that proves close writes the word.
TEST_F(WindowManager, CloseWritesConfidenceWordAndUnlists) {
  MutationWindowManager windows(db_);
  const auto high = *windows.open_window("fs_write", "b1", "run-1");
  const auto low = *windows.open_window("cmd", "b2", "run-1");
  ASSERT_TRUE(windows.close_window(low, "after-low", ConfidenceLevel::Low).has_value());
  EXPECT_EQ(windows.active_ids(), std::vector<std::string>{high});
  ASSERT_TRUE(windows.close_window(high, "after-high", ConfidenceLevel::High).has_value());
  EXPECT_TRUE(windows.active_ids().empty());
  for (const auto& [id, expected] : {std::pair{low, std::string("after-low|low|1")},
                                     std::pair{high, std::string("after-high|high|1")}}) {
    // The comparison yields 1 or 0 in SQL, which checks the order of the times without fixing
    // their values.
    EXPECT_EQ(scalar("SELECT snapshot_after||'|'||confidence||'|'||(ended_at >= started_at) "
                     "FROM mutation_windows WHERE id='" +
                     id + "'"),
              expected);
  }
}

// A close that matches no row counts as success, so callers can't learn from the result whether
// the window existed.
TEST_F(WindowManager, UnknownIdClosesSuccessfullyAndChangesNothing) {
  MutationWindowManager windows(db_);
  const auto open = *windows.open_window("fs_write", "b", "run-1");
  EXPECT_TRUE(windows.close_window("no-such-window", "a", ConfidenceLevel::High).has_value());
  EXPECT_EQ(windows.active_ids(), std::vector<std::string>{open});
  EXPECT_EQ(scalar("SELECT count(*) FROM mutation_windows WHERE ended_at IS NULL"), "1");
}

// The run id must exist in agent_runs, where the fixture stores just "run-1", so the foreign key
// refuses "ghost-run". Neither a row nor a listed id may remain.
TEST_F(WindowManager, RefusedInsertReportsTheFixedTextAndListsNothing) {
  MutationWindowManager windows(db_);
  auto refused = windows.open_window("fs_write", "b", "ghost-run");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), -32002);
  EXPECT_NE(refused.error().display().find(kFixedInner), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(refused.error().display().find("FOREIGN KEY"), std::string::npos);
  EXPECT_TRUE(windows.active_ids().empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM mutation_windows"), "0");
}

// The same run id that is refused above is stored here, so the refusal comes from the database
// constraint and not from a lookup in open_window.
TEST_F(WindowManager, WithoutForeignKeysAnUnknownRunIsStored) {
  open(true);
  MutationWindowManager windows(db_);
  auto id = windows.open_window("fs_write", "b", "ghost-run");
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_EQ(scalar("SELECT agent_run_id FROM mutation_windows"), "ghost-run");
}

// With the connection closed, the close cannot be stored, so the id has to stay listed; dropping
// it would hide a window whose row is still open.
TEST_F(WindowManager, ClosedConnectionFailsBothWaysAndKeepsTheList) {
  MutationWindowManager windows(db_);
  const auto open = *windows.open_window("fs_write", "b", "run-1");
  db_->close_for_test();
  auto opened = windows.open_window("fs_write", "b", "run-1");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ZevirodevError::Kind::AsyncSqlite);
  EXPECT_TRUE(opened.error().async_sqlite().is_connection_closed());
  EXPECT_FALSE(windows.close_window(open, "a", ConfidenceLevel::High).has_value());
  EXPECT_EQ(windows.active_ids(), std::vector<std::string>{open});
}

}  // namespace
}  // namespace zv
