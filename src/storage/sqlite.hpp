// The handle to the one database connection. A dedicated thread opens zevirodev.db, owns the
// connection and runs operations sent to it one at a time, in arrival order; each caller waits
// for its own operation's result.
//
//   std::shared_ptr<AsyncDb> db = ZV_TRY(sqlite::create_shared_db(path, remote));
//   Result<std::int64_t> n = db->call([](db::Connection& c) -> Result<std::int64_t> {
//     return ...;  // run repositories or SQL on c
//   });
//
// An operation receives `db::Connection&` (or `sqlite3&`) and returns `Result<T>`,
// `std::expected<T, SqliteError>` or a plain T. Its error always reaches the caller as
// ZevirodevError::AsyncSqlite. Never call `call` from inside an operation: the operation would
// wait for itself.
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include "error.hpp"
#include "storage/db.hpp"
#include "util/utf8.hpp"

namespace zv {

namespace detail {

template <class R>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class F>
decltype(auto) invoke_operation(F& op, sqlite3* db) {
  db::Connection conn(*db);
  if constexpr (std::is_invocable_v<F&, db::Connection&>) {
    return op(conn);
  } else {
    return op(db);
  }
}

template <class F>
using operation_result_t = decltype(invoke_operation(std::declval<F&>(), nullptr));

template <class R>
struct operation_value {
  using type = R;
};
template <class T, class E>
struct operation_value<std::expected<T, E>> {
  using type = T;
};

// The queue shared by the handle and the database thread.
struct DbQueue;

}  // namespace detail

class AsyncDb {
 public:
  using Message = std::move_only_function<void(sqlite3*)>;

  // Starts the database thread, opens `path` and runs the pragmas and the schema. The file is
  // never opened through a link: a path with a link anywhere on it fails to open.
  static Result<AsyncDb> open(const std::filesystem::path& path, bool remote);

  AsyncDb(AsyncDb&& other) noexcept;
  AsyncDb& operator=(AsyncDb&&) = delete;
  AsyncDb(const AsyncDb&) = delete;
  // Closes the queue; the thread still runs what was queued, then closes the connection.
  ~AsyncDb();

  // Runs `op` on the database thread and waits for its result.
  template <class F>
  auto call(F op) -> Result<typename detail::operation_value<detail::operation_result_t<F>>::type>;

  // Closes the queue as the last handle would, so that later calls see a closed connection.
  void close_for_test();

 private:
  explicit AsyncDb(std::shared_ptr<detail::DbQueue> queue, std::thread thread);
  // False when the queue is closed; the message is then dropped unrun.
  bool submit(Message message);
  void shut_down();

  std::shared_ptr<detail::DbQueue> queue_;
  std::thread thread_;
};

namespace sqlite {
// AsyncDb::open, wrapped in the handle every service shares.
Result<std::shared_ptr<AsyncDb>> create_shared_db(const std::filesystem::path& path, bool remote);
}  // namespace sqlite

template <class F>
auto AsyncDb::call(F op)
    -> Result<typename detail::operation_value<detail::operation_result_t<F>>::type> {
  using R = detail::operation_result_t<F>;
  using T = typename detail::operation_value<R>::type;
  using Reply = Result<T>;

  auto wrap = [](SqliteError e) -> Reply {
    return std::unexpected(ZevirodevError::AsyncSqlite(AsyncSqliteError::from(std::move(e))));
  };

  std::promise<Reply> promise;
  std::future<Reply> future = promise.get_future();
  Message message = [op = std::move(op), promise = std::move(promise), wrap](sqlite3* db) mutable {
    try {
      if constexpr (detail::is_expected<R>::value) {
        R result = detail::invoke_operation(op, db);
        if (result) {
          if constexpr (std::is_void_v<T>) {
            promise.set_value(Reply());
          } else {
            promise.set_value(Reply(std::move(*result)));
          }
        } else if constexpr (std::is_same_v<typename R::error_type, SqliteError>) {
          promise.set_value(wrap(std::move(result).error()));
        } else {
          promise.set_value(wrap(SqliteError::carry(std::move(result).error())));
        }
      } else if constexpr (std::is_void_v<R>) {
        detail::invoke_operation(op, db);
        promise.set_value(Reply());
      } else {
        promise.set_value(Reply(detail::invoke_operation(op, db)));
      }
    } catch (const std::exception& e) {
      promise.set_value(wrap(SqliteError::failure(
          SQLITE_INTERNAL, SQLITE_INTERNAL, "database operation failed: " + lossy_utf8(e.what()))));
    } catch (...) {
      promise.set_value(wrap(
          SqliteError::failure(SQLITE_INTERNAL, SQLITE_INTERNAL, "database operation failed")));
    }
  };

  auto closed = [] {
    return Reply(
        std::unexpected(ZevirodevError::AsyncSqlite(AsyncSqliteError::connection_closed())));
  };
  if (!submit(std::move(message))) return closed();
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The thread dropped the message without running it.
    return closed();
  }
}

}  // namespace zv
