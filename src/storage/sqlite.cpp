#include "storage/sqlite.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "storage/schema.hpp"

namespace zv {
namespace detail {

struct DbQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<AsyncDb::Message> messages;
  bool closed = false;

  bool push(AsyncDb::Message message) {
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      messages.push_back(std::move(message));
    }
    ready.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }

  // The next message; empty once the queue is closed and drained.
  std::optional<AsyncDb::Message> pop() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return closed || !messages.empty(); });
    if (messages.empty()) return std::nullopt;
    AsyncDb::Message message = std::move(messages.front());
    messages.pop_front();
    return message;
  }
};

}  // namespace detail

namespace {

// NOFOLLOW: the database is never opened through a link (SQLite then refuses a path with a link
// anywhere on it, and opens its journal files without following one).
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

constexpr const char* kPragmasLocal =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA foreign_keys = ON;";
constexpr const char* kPragmasRemote =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA foreign_keys = OFF;";

// The database thread: opens the file, reports the outcome, then serves the queue until it is
// closed and drained, and closes the connection.
void serve(std::shared_ptr<detail::DbQueue> queue, std::string path,
           std::promise<std::expected<void, SqliteError>> opened) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    opened.set_value(std::unexpected(db::last_error(db, rc)));
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  opened.set_value({});

  while (std::optional<AsyncDb::Message> message = queue->pop()) {
    try {
      (*message)(db);
    } catch (...) {
      // Operations report their own failures; nothing may end this thread.
    }
  }
  sqlite3_close(db);
}

}  // namespace

AsyncDb::AsyncDb(std::shared_ptr<detail::DbQueue> queue, std::thread thread)
    : queue_(std::move(queue)), thread_(std::move(thread)) {}

AsyncDb::AsyncDb(AsyncDb&& other) noexcept
    : queue_(std::move(other.queue_)), thread_(std::move(other.thread_)) {}

AsyncDb::~AsyncDb() { shut_down(); }

void AsyncDb::close_for_test() { shut_down(); }

void AsyncDb::shut_down() {
  if (queue_) queue_->close();
  if (thread_.joinable()) {
    // The last handle may go inside an operation, on the database thread itself; that thread
    // cannot wait for itself, so it is let go to finish the queue on its own.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool AsyncDb::submit(Message message) {
  return queue_ != nullptr && queue_->push(std::move(message));
}

Result<AsyncDb> AsyncDb::open(const std::filesystem::path& path, bool remote) {
  auto queue = std::make_shared<detail::DbQueue>();
  std::promise<std::expected<void, SqliteError>> opened;
  std::future<std::expected<void, SqliteError>> open_result = opened.get_future();
  std::thread thread;
  try {
    thread = std::thread(serve, queue, path.string(), std::move(opened));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start the database thread: %s\n", e.what());
    std::abort();
  }

  if (std::expected<void, SqliteError> r = open_result.get(); !r) {
    thread.join();
    return std::unexpected(
        ZevirodevError::AsyncSqlite(AsyncSqliteError::from(std::move(r).error())));
  }

  AsyncDb handle(std::move(queue), std::move(thread));
  const char* pragmas = remote ? kPragmasRemote : kPragmasLocal;
  Result<void> ready =
      handle.call([pragmas](db::Connection& conn) -> std::expected<void, SqliteError> {
        if (auto r = conn.exec_batch(pragmas); !r)
          return std::unexpected(db::unwrap_sqlite(r.error()));
        if (auto r = schema::initialize_schema_raw(conn); !r) {
          return std::unexpected(db::unwrap_sqlite(r.error()));
        }
        return {};
      });
  if (!ready) return std::unexpected(std::move(ready).error());
  return handle;
}

namespace sqlite {

Result<std::shared_ptr<AsyncDb>> create_shared_db(const std::filesystem::path& path, bool remote) {
  AsyncDb db = ZV_TRY(AsyncDb::open(path, remote));
  return std::make_shared<AsyncDb>(std::move(db));
}

}  // namespace sqlite
}  // namespace zv
