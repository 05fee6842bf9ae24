/*
 * Runs operations through AsyncDb, which executes each lambda on its database thread and hands the
 * result back to the caller who waits in call. The tests check what passes through that handover:
 * results in order, errors wrapped as AsyncSqlite, exceptions turned into errors, and calls made
 * after closing. Others cover the connection itself, namely foreign key enforcement and waiting
 * for a lock. Each test opens its own database in a TempDir, declared before the handle so that
 * the handle is destroyed first.
 */
#include "storage/sqlite.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/storage_support.hpp"

namespace zv {
namespace {

using testing::open_db;
using testing::TempDir;

constexpr const char* kInsertOrphanThread =
    "INSERT INTO threads (id, objective_id, name, status, created_at, updated_at) "
    "VALUES (?, 'no-such-objective', 'n', 'active', '2024-05-01T10:00:00+00:00', "
    "'2024-05-01T10:00:00+00:00')";

Result<void> insert_orphan_thread(AsyncDb& db, std::string id) {
  return db.call([id](db::Connection& c) { return db::execute(c, kInsertOrphanThread, id); });
}

// A database opened with remote=false enforces foreign keys and refuses the orphan; one opened
// with remote=true accepts it. The last part turns enforcement on in one call and sees it in the
// next, which shows that both calls use the same connection.
TEST(AsyncDb, ForeignKeysFollowTheRemoteSwitchUntilAnOperationChangesThem) {
  struct Case {
    bool remote;
    bool accepted;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    TempDir dir;
    auto db = open_db(dir, c.remote);
    ASSERT_TRUE(db);
    auto r = insert_orphan_thread(*db, "t1");
    EXPECT_EQ(r.has_value(), c.accepted) << "remote=" << c.remote;
    if (!r) {
      EXPECT_NE(r.error().display().find("FOREIGN KEY constraint failed"), std::string::npos)
          << r.error().display();
    }
  }

  // The pragma holds for the connection's life once an operation sets it.
  TempDir dir;
  auto db = open_db(dir, true);
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->call([](db::Connection& c) { return c.exec_batch("PRAGMA foreign_keys = ON;"); }));
  auto r = insert_orphan_thread(*db, "t2");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("FOREIGN KEY constraint failed"), std::string::npos);
}

TEST(AsyncDb, OperationErrorsAlwaysArriveWrappedWithTheirOwnText) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);

  // A repository hands back ZevirodevError::Sqlite: its full display text is carried.
  auto repository_form = insert_orphan_thread(*db, "t1");
  // An operation running its own SQL hands back the binding's error itself.
  auto own_sql = db->call([](db::Connection& c) -> std::expected<void, SqliteError> {
    // Takes the binding's error out of the helper's result, so the wrapped text lacks the "SQLite
    // error: " prefix that the repository form carries.
    return db::binding_result(db::execute(c, kInsertOrphanThread, "t2"));
  });
  auto fixed_text = db->call([](db::Connection&) -> std::expected<int, SqliteError> {
    return std::unexpected(SqliteError::query_returned_no_rows());
  });

  struct Case {
    const Result<void>* result;
    const char* display;
  };
  // Drops the int so that all three results have the type the table points to. The error is
  // carried over unchanged.
  Result<void> fixed_void = fixed_text ? Result<void>() : std::unexpected(fixed_text.error());
  const Case cases[] = {
      {&repository_form, "AsyncDb error: Sqlite(\"SQLite error: FOREIGN KEY constraint failed\")"},
      {&own_sql, "AsyncDb error: Sqlite(\"FOREIGN KEY constraint failed\")"},
      {&fixed_void, "AsyncDb error: Sqlite(\"Query returned no rows\")"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(*c.result);
    EXPECT_EQ(c.result->error().kind(), ZevirodevError::Kind::AsyncSqlite);
    EXPECT_EQ(c.result->error().code(), -32002);
    EXPECT_EQ(c.result->error().display(), c.display);
  }
}

// Eight threads make 1000 calls each, 8000 in all. Calls from different threads may interleave
// freely; what must hold is that each caller gets its own pair back and that its calls run in the
// order it made them.
TEST(AsyncDb, ConcurrentCallersEachGetTheirOwnResultsInSubmissionOrder) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  constexpr int kThreads = 8;
  constexpr int kCalls = 1000;

  // Written only on the database thread; read after every call has returned.
  std::vector<std::pair<int, int>> ran;
  // Sized up front, so each thread appends only to its own inner vector and the outer one never
  // reallocates while they run. No lock is needed.
  std::vector<std::vector<std::pair<int, int>>> received(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = db->call([&ran, t, i](db::Connection&) {
          ran.emplace_back(t, i);
          return std::pair<int, int>(t, i);
        });
        // A failed call is recorded as (-1, -1), which matches no expected pair, so it shows up in
        // the comparison after the join.
        received[t].push_back(r ? *r : std::pair<int, int>(-1, -1));
      }
    });
  }
  for (auto& c : callers) c.join();

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(received[t].size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(received[t][i], std::make_pair(t, i));
  }
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kCalls));
  // Holds the next call number expected from each thread. If ran starts (0,0), (3,0), (0,1), the
  // counters for threads 0 and 3 end at 2 and 1, and any skipped or swapped call breaks the match.
  std::vector<int> next(kThreads, 0);
  for (const auto& [t, i] : ran) EXPECT_EQ(i, next[t]++) << "thread " << t;
}

// An exception must not escape on the database thread, where it would end the process. It comes
// back as an error carrying the exception's text, and the following call shows that the thread
// still serves others.
TEST(AsyncDb, ThrowingOperationFailsOnlyItsOwnCall) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  auto thrown = db->call([](db::Connection&) -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind(), ZevirodevError::Kind::AsyncSqlite);
  EXPECT_NE(thrown.error().display().find("boom"), std::string::npos);

  auto next = db->call([](sqlite3& c) { return db::execute(c, "CREATE TABLE t (x INTEGER)"); });
  EXPECT_TRUE(next) << next.error().display();
}

TEST(AsyncDb, UnreadableStoredTimeFailsTheGetAndTheThreadGoesOn) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->call([](db::Connection& c) {
    // SQLite's datetime('now') gives a blank between date and clock and no zone, a form that
    // Row::time refuses.
    return c.exec_batch(
        "INSERT INTO objectives (id, description, created_at, updated_at) "
        "VALUES ('o1', 'd', datetime('now'), datetime('now'));");
  }));
  auto get = db->call([](db::Connection& c) {
    return db::query_one(
        c, "SELECT id, created_at FROM objectives WHERE id = ?",
        [](const db::Row& r) -> Result<UtcTime> {
          // Reading the id first shows that the row was found and its text is fine, so the failure
          // comes from the time column.
          ZV_TRY(r.text(0));
          return r.time(1);
        },
        "o1");
  });
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().kind(), ZevirodevError::Kind::AsyncSqlite);
  auto count = db->call([](db::Connection& c) {
    return db::query_one(c, "SELECT count(*) FROM objectives",
                         [](const db::Row& r) { return r.int64(0); });
  });
  ASSERT_TRUE(count) << count.error().display();
  // The first dereference opens the Result, the second the optional row. The count of 1 shows that
  // the failed read left the row in place.
  EXPECT_EQ(**count, 1);
}

// A call after closing must return an error of its own kind rather than wait for a thread that no
// longer answers.
TEST(AsyncDb, CallsAfterCloseReportConnectionClosed) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  db->close_for_test();
  auto r = db->call([](db::Connection&) { return 1; });
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), ZevirodevError::Kind::AsyncSqlite);
  EXPECT_TRUE(r.error().async_sqlite().is_connection_closed());
  EXPECT_EQ(r.error().display(), "AsyncDb error: ConnectionClosed");
}

TEST(AsyncDb, LastHandleDroppedOnTheDatabaseThreadEndsCleanly) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  // Taken before the move below empties db, since the call still needs a pointer to the object.
  AsyncDb* raw = db.get();
  // The operation holds the only handle, so it is released on the database thread itself.
  auto r = raw->call([keep = std::move(db)](db::Connection&) { return 7; });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

// A second connection to the same file stands in for the other process. It holds the write lock
// for half a second, and the insert has to wait for the commit instead of failing as busy.
TEST(AsyncDb, WriteWaitsForAnotherProcessHoldingTheLock) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  // Created before the holder starts, because creating a table needs the write lock too.
  ASSERT_TRUE(
      db->call([](db::Connection& c) { return c.exec_batch("CREATE TABLE t (x INTEGER);"); }));

  std::promise<void> locked;
  std::thread holder([&] {
    sqlite3* other = nullptr;
    sqlite3_open(dir.db_path().c_str(), &other);
    sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  });
  // Without this wait the insert could run before the other connection has its lock, and the test
  // would pass without any contention.
  locked.get_future().wait();
  auto r = db->call([](db::Connection& c) { return db::execute(c, "INSERT INTO t VALUES (1)"); });
  holder.join();
  EXPECT_TRUE(r) << r.error().display();
}

}  // namespace
}  // namespace zv
