// The helper layer every repository is written with: a view of the open connection, RAII
// prepared statements, typed parameter binding and column reading, and the three ways a
// repository runs a statement (one row, a list of rows, a write).
//
// Rules kept here once for every repository:
//  - each call prepares its statement anew and finalizes it on every path (no statement cache);
//    only an operation that runs one write for many rows prepares it once and runs it with
//    `execute(stmt, ...)` per row;
//  - texts bind with their byte length (NUL bytes survive), copied unless they are StableText
//    (a record's fields, which outlive the run); an absent optional binds NULL,
//    integers bind as 64-bit, times bind in their database form, metadata as compact JSON;
//  - `query_one` maps the first row: no row is std::nullopt, any failure (a row that does not
//    map included) is ZevirodevError::Sqlite;
//  - `query_list` maps every row in statement order and leaves out rows that do not map; any
//    prepare, bind or step failure is ZevirodevError::Sqlite (a list is never silently cut);
//  - `execute` steps one write to its end and ignores the changed-row count;
//  - SQLite's message is taken right after the failing call and is the error's display text.
//
// Example (a repository function; it runs inside an AsyncDb operation):
//
//   constexpr const char* kGetThread =
//       "SELECT id, objective_id, name FROM threads WHERE id = ?";
//
//   Result<ThreadRow> map_thread(const db::Row& row) {
//     return ThreadRow{ZV_TRY(row.text(0)), ZV_TRY(row.text(1)), ZV_TRY(row.text(2))};
//   }
//
//   Result<std::optional<ThreadRow>> get_thread(db::Connection conn, const std::string& id) {
//     return db::query_one(conn, kGetThread, map_thread, id);
//   }
//
//   // ... elsewhere, on any thread:
//   Result<std::optional<ThreadRow>> t =
//       async_db->call([id](db::Connection& c) { return get_thread(c, id); });
#pragma once

#include <sqlite3.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json/json.hpp"
#include "util/time.hpp"

namespace zv::db {

// The SQLite failure of the last call on `db`, with its codes and message.
SqliteError last_error(sqlite3* db, int rc);
// Wraps a binding error as the error repositories return.
inline ZevirodevError sqlite_failure(SqliteError e) { return ZevirodevError::Sqlite(std::move(e)); }
// For an operation that runs its own SQL and wants to hand back the binding's error itself
// (shown bare inside AsyncSqlite) rather than the repository form: unwraps a Sqlite error,
// carries any other.
SqliteError unwrap_sqlite(ZevirodevError e);
template <class T>
std::expected<T, SqliteError> binding_result(Result<T> r) {
  if (!r) return std::unexpected(unwrap_sqlite(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// A non-owning view of the one open connection, handed to every database operation. It
// converts to and from `sqlite3&`, so repositories may take either.
class Connection {
 public:
  Connection(sqlite3& db) : db_(&db) {}       // NOLINT: implicit on purpose
  operator sqlite3&() const { return *db_; }  // NOLINT
  sqlite3* raw() const { return db_; }

  // Runs a text of several statements with sqlite3_exec; rows they return are ignored (so
  // "PRAGMA journal_mode = WAL;" is fine). Stops at the first failing statement.
  Result<void> exec_batch(const char* sql) const;

 private:
  sqlite3* db_;
};

class Row;

// One prepared statement; finalized when it goes out of scope.
class Statement {
 public:
  static Result<Statement> prepare(Connection conn, std::string_view sql);

  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

  // Binders for parameter `index` (1-based).
  Result<void> bind_null(int index);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_text(int index, std::string_view value);
  // Binds without a copy: `value` must stay as it is until the run has ended (StableText).
  Result<void> bind_stable_text(int index, std::string_view value);

  // Binds `params` to the parameters 1..N in order; their number must match the statement's.
  template <class... Params>
  Result<void> bind_all(Params&&... params);

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  Row row() const;
  // Ends the current run, so the statement can be bound and stepped again. How the run ended
  // was already told by `step`.
  void reset() { sqlite3_reset(stmt_); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check_bind(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// The current row of a stepping statement. Column indexes start at 0. Readers of required
// values fail (a conversion error naming the column) on NULL or on another storage class;
// text must be valid UTF-8.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> optional_text(int col) const;

  Result<std::int64_t> int64(int col) const;
  Result<std::optional<std::int64_t>> optional_int64(int col) const;
  // An integer that must fit `T` (e.g. std::uint32_t), else a conversion error.
  template <std::integral T>
  Result<T> integer(int col) const;
  template <std::integral T>
  Result<std::optional<T>> optional_integer(int col) const;
  // An INTEGER column read as a truth value (non-zero is true).
  Result<bool> boolean(int col) const;

  // A required time: text in the database form that does not read fails the row.
  Result<UtcTime> time(int col) const;
  // An optional time: NULL or anything that does not read as a time is absent.
  std::optional<UtcTime> optional_time(int col) const;
  // The same, except that a value that is neither NULL nor UTF-8 text fails the row.
  Result<std::optional<UtcTime>> optional_text_time(int col) const;
  // A required time written by other writers: text that does not read with `reader` is the
  // time of reading; a NULL or a non-text value still fails the row.
  using TimeReader = std::expected<UtcTime, TimeParseError> (*)(std::string_view);
  Result<UtcTime> time_or_now(int col, TimeReader reader = parse_db_time) const;

  // Metadata stored as JSON text: NULL or text that does not parse is absent.
  Result<std::optional<Json>> metadata(int col) const;
  // A required JSON value stored as text: NULL or a non-text value fails the row; text that
  // does not parse reads as JSON null.
  Result<Json> json_or_null(int col) const;

  // An enumeration stored as a word; `words[i]` is the word of `E(i)`. A word matching none
  // reads as the first value.
  template <class E, std::size_t N>
  Result<E> word(int col, const std::array<std::string_view, N>& words) const;

 private:
  // The column's text where SQLite keeps it, valid until the statement moves on.
  Result<std::optional<std::string_view>> text_view(int col) const;
  Result<std::string_view> required_text_view(int col) const;

  ZevirodevError conversion(int col, std::string reason) const;
  sqlite3_stmt* stmt_;
};

// ---- enumeration words ----

// The enumeration value whose word is `text` (exact comparison), else the first value.
template <class E, std::size_t N>
E enum_from_word(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return static_cast<E>(0);
}

template <class E, std::size_t N>
std::string_view enum_to_word(E value, const std::array<std::string_view, N>& words) {
  return words[static_cast<std::size_t>(value)];
}

// ---- parameter values ----

// Metadata as a parameter: compact JSON text, or NULL when absent.
struct MetadataParam {
  const std::optional<Json>* value;
};
inline MetadataParam metadata_param(const std::optional<Json>& value) { return {&value}; }

// A text that stays where it is, unchanged, until the statement's run has ended (a field of the
// record an insert is run for): bound in place, so a large text is not copied into the statement
// beside the record SQLite builds from it. Every other text is copied when it is bound.
struct StableText {
  std::string_view text;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class P>
Result<void> bind_one(Statement& s, int index, const P& p) {
  using T = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    return s.bind_null(index);
  } else if constexpr (is_optional<T>::value) {
    if (!p) return s.bind_null(index);
    return bind_one(s, index, *p);
  } else if constexpr (std::is_same_v<T, MetadataParam>) {
    if (!p.value->has_value()) return s.bind_null(index);
    return s.bind_text(index, (*p.value)->dump());
  } else if constexpr (std::is_same_v<T, StableText>) {
    return s.bind_stable_text(index, p.text);
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    return s.bind_text(index, format_db_time(p));
  } else if constexpr (std::is_same_v<T, bool>) {
    return s.bind_int64(index, p ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) < 8 || std::is_signed_v<T>,
                  "64-bit unsigned values do not fit an SQLite integer; convert explicitly");
    return s.bind_int64(index, static_cast<std::int64_t>(p));
  } else if constexpr (std::is_floating_point_v<T>) {
    return s.bind_double(index, static_cast<double>(p));
  } else if constexpr (std::is_convertible_v<const P&, std::string_view>) {
    return s.bind_text(index, std::string_view(p));
  } else {
    static_assert(sizeof(T) == 0, "no SQLite binding for this parameter type");
  }
}

template <class M>
using mapped_t = typename std::invoke_result_t<M&, const Row&>::value_type;

}  // namespace detail

template <class... Params>
Result<void> Statement::bind_all(Params&&... params) {
  constexpr int given = static_cast<int>(sizeof...(Params));
  if (given != parameter_count()) {
    return std::unexpected(sqlite_failure(SqliteError::failure(
        SQLITE_RANGE, SQLITE_RANGE,
        "Wrong number of parameters passed to query. Got " + std::to_string(given) + ", needed " +
            std::to_string(parameter_count()))));
  }
  int index = 0;
  Result<void> result;
  // Stops at the first failing binder.
  ((result = (result ? detail::bind_one(*this, ++index, params) : result)), ...);
  return result;
}

template <std::integral T>
Result<T> Row::integer(int col) const {
  const std::int64_t v = ZV_TRY(int64(col));
  if (!std::in_range<T>(v)) return std::unexpected(conversion(col, "integer out of range"));
  return static_cast<T>(v);
}

template <std::integral T>
Result<std::optional<T>> Row::optional_integer(int col) const {
  const std::optional<std::int64_t> v = ZV_TRY(optional_int64(col));
  if (!v) return std::optional<T>();
  if (!std::in_range<T>(*v)) return std::unexpected(conversion(col, "integer out of range"));
  return std::optional<T>(static_cast<T>(*v));
}

template <class E, std::size_t N>
Result<E> Row::word(int col, const std::array<std::string_view, N>& words) const {
  const std::string_view w = ZV_TRY(required_text_view(col));
  return enum_from_word<E>(w, words);
}

// ---- running statements ----

// The first row of `sql` mapped by `mapper` (`Result<T>(const Row&)`), or std::nullopt.
template <class Mapper, class... Params>
Result<std::optional<detail::mapped_t<Mapper>>> query_one(Connection conn, std::string_view sql,
                                                          Mapper&& mapper, Params&&... params) {
  using T = detail::mapped_t<Mapper>;
  Statement stmt = ZV_TRY(Statement::prepare(conn, sql));
  ZV_TRY(stmt.bind_all(params...));
  if (!ZV_TRY(stmt.step())) return std::optional<T>();
  return std::optional<T>(ZV_TRY(mapper(stmt.row())));
}

// Every row of `sql` that maps, in statement order.
template <class Mapper, class... Params>
Result<std::vector<detail::mapped_t<Mapper>>> query_list(Connection conn, std::string_view sql,
                                                         Mapper&& mapper, Params&&... params) {
  using T = detail::mapped_t<Mapper>;
  Statement stmt = ZV_TRY(Statement::prepare(conn, sql));
  ZV_TRY(stmt.bind_all(params...));
  std::vector<T> rows;
  while (ZV_TRY(stmt.step())) {
    // Bad stored data leaves its row out; it never fails the list.
    if (Result<T> mapped = mapper(stmt.row())) rows.push_back(std::move(*mapped));
  }
  return rows;
}

// Runs a prepared write once with `params` to its end and leaves it ready to run again. A
// statement that yields a row fails with the binding's "Execute returned results" error.
template <class... Params>
Result<void> execute(Statement& stmt, Params&&... params) {
  ZV_TRY(stmt.bind_all(params...));
  const Result<bool> stepped = stmt.step();
  stmt.reset();
  if (!stepped) return std::unexpected(stepped.error());
  if (*stepped) return std::unexpected(sqlite_failure(SqliteError::execute_returned_results()));
  return {};
}

// Prepares one write statement and runs it once, as above.
template <class... Params>
Result<void> execute(Connection conn, std::string_view sql, Params&&... params) {
  Statement stmt = ZV_TRY(Statement::prepare(conn, sql));
  return execute(stmt, params...);
}

}  // namespace zv::db
