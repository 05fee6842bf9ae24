// The scope-held savepoint on a plain connection: what is kept, what is undone, and that the
// connection is back in autocommit mode on every path.
#include "storage/savepoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv {
namespace {

class SavepointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &raw_), SQLITE_OK);
    ASSERT_TRUE(conn().exec_batch("CREATE TABLE items (id TEXT PRIMARY KEY)"));
  }
  void TearDown() override { sqlite3_close(raw_); }

  db::Connection conn() { return db::Connection(*raw_); }
  bool autocommit() const { return sqlite3_get_autocommit(raw_) != 0; }
  void insert(const std::string& id) {
    ASSERT_TRUE(conn().exec_batch(("INSERT INTO items VALUES ('" + id + "')").c_str()));
  }
  std::string ids() {
    std::string out;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw_, "SELECT group_concat(id) FROM (SELECT id FROM items ORDER BY id)", -1,
                       &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  sqlite3* raw_ = nullptr;
};

TEST_F(SavepointTest, ReleaseKeepsTheWritesAndEndsTheTransaction) {
  {
    auto sp = db::Savepoint::open(conn(), "work");
    ASSERT_TRUE(sp.has_value());
    EXPECT_FALSE(autocommit());
    insert("a");
    ASSERT_TRUE(sp->release().has_value());
    EXPECT_TRUE(autocommit());
  }
  EXPECT_EQ(ids(), "a");
  EXPECT_TRUE(autocommit());
}

TEST_F(SavepointTest, LeavingTheScopeUnreleasedUndoesTheWrites) {
  insert("before");
  {
    auto sp = db::Savepoint::open(conn(), "work");
    ASSERT_TRUE(sp.has_value());
    insert("a");
    // A failed statement inside keeps the savepoint open; leaving the scope still undoes all.
    EXPECT_FALSE(conn().exec_batch("INSERT INTO items VALUES ('a')").has_value());
    db::Savepoint moved = std::move(*sp);
  }
  EXPECT_EQ(ids(), "before");
  EXPECT_TRUE(autocommit());
}

TEST_F(SavepointTest, InsideAnOuterTransactionItNests) {
  ASSERT_TRUE(conn().exec_batch("BEGIN"));
  insert("outer");
  {
    auto undone = db::Savepoint::open(conn(), "work");
    ASSERT_TRUE(undone.has_value());
    insert("undone");
  }
  {
    auto kept = db::Savepoint::open(conn(), "work");
    ASSERT_TRUE(kept.has_value());
    insert("kept");
    ASSERT_TRUE(kept->release().has_value());
  }
  // Neither savepoint ended the outer transaction.
  EXPECT_FALSE(autocommit());
  ASSERT_TRUE(conn().exec_batch("COMMIT"));
  EXPECT_EQ(ids(), "kept,outer");
}

}  // namespace
}  // namespace zv
