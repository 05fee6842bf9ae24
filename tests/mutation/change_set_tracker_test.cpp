#include "mutation/change_set_tracker.hpp"

#include <gtest/gtest.h>

#include "mutation/db_fixture.hpp"
#include "mutation/window_manager.hpp"

namespace zv {
namespace {

class ChangeSetTrackerTest : public testing_db::DbFixture {
 protected:
  std::string open_window() {
    MutationWindowManager windows(db_);
    auto id = windows.open_window("fs_write", "b", "run-1");
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
  std::string row(const std::string& id) {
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
  EXPECT_EQ(row(*modified), window +
                                "|/ws/f.txt|modify|a\nb\nc\n|a\nB\nc\n|"
                                "--- a//ws/f.txt\n+++ b//ws/f.txt\n a\n-b\n+B\n c\n");
  EXPECT_EQ(row(*deleted), window + "|/ws/old.txt|delete|gone\n|NULL|NULL");

  const auto changes = tracker.changes();
  ASSERT_EQ(changes.size(), 3u);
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
  auto refused = tracker.record_create("/ws/a", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), -32002);
  EXPECT_NE(
      refused.error().display().find("Execute returned results - did you mean to call query?"),
      std::string::npos)
      << refused.error().display();
  EXPECT_TRUE(tracker.changes().empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM change_sets"), "0");
}

}  // namespace
}  // namespace zv
