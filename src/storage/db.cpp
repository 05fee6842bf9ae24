/*
 * Runs SQLite statements and turns their results and failures into the program's own types. A
 * Statement is prepared, bound and then stepped; after a step that returns true, row() gives a Row
 * that reads the current columns straight from that statement. A Row holds only the statement
 * pointer, so it must not outlive the statement, and text views taken from it end with the next
 * step or reset. SQLite failures carry the library's code and message, while stored values of the
 * wrong kind become conversion errors that name the column.
 */
#include "storage/db.hpp"

#include <fmt/format.h>

#include "json/reader.hpp"
#include "util/utf8.hpp"

namespace zv::db {
namespace {

// Words for conversion messages; SQLITE_FLOAT is shown under its SQL name, REAL.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    case SQLITE_NULL:
      return "NULL";
  }
  return "unknown";
}

}  // namespace

SqliteError last_error(sqlite3* db, int rc) {
  // Without a handle there is no stored message, so the text comes from the code alone.
  if (db == nullptr) return SqliteError::failure(rc, rc, sqlite3_errstr(rc));
  // Taken before anything else touches the handle, which would overwrite the message.
  const char* message = sqlite3_errmsg(db);
  // Asked of the handle because rc may hold just the primary code, depending on how the connection
  // is set up.
  const int extended = sqlite3_extended_errcode(db);
  // The low byte of an extended code is its primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) & 0xff
  // is 19 (SQLITE_CONSTRAINT).
  return SqliteError::failure(rc & 0xff, extended,
                              lossy_utf8(message != nullptr ? message : sqlite3_errstr(rc)));
}

SqliteError unwrap_sqlite(ZevirodevError e) {
  if (e.kind() == ZevirodevError::Kind::Sqlite) return e.sqlite();
  return SqliteError::carry(std::move(e));
}

// ---- Connection ----

Result<void> Connection::exec_batch(const char* sql) const {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  SqliteError err =
      SqliteError::failure(rc & 0xff, sqlite3_extended_errcode(db_),
                           lossy_utf8(message != nullptr ? message : sqlite3_errmsg(db_)));
  // sqlite3_exec allocated the message and leaves freeing to its caller; this must follow the
  // building of err, which reads it. Freeing null does nothing.
  sqlite3_free(message);
  return std::unexpected(sqlite_failure(std::move(err)));
}

// ---- Statement ----

Result<Statement> Statement::prepare(Connection conn, std::string_view sql) {
  sqlite3* db = conn.raw();
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the SQL need not end in a NUL. Only the first statement of the text
  // is compiled; with no tail pointer requested, whatever follows it is ignored.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // The error is taken before finalize, which is another call on the same connection and could
    // change its error state.
    SqliteError err = last_error(db, rc);
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_failure(std::move(err)));
  }
  if (stmt == nullptr) {
    // Only whitespace or comments: nothing to run.
    return std::unexpected(
        sqlite_failure(SqliteError::failure(SQLITE_MISUSE, SQLITE_MISUSE, "empty statement")));
  }
  return Statement(db, stmt);
}

Statement::~Statement() {
  // A moved-from Statement holds null, so each SQLite statement is finalized once.
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Shared end of the binders. An index outside the statement's parameters arrives as SQLITE_RANGE,
// and binding during an unfinished run as SQLITE_MISUSE, so a reused statement needs reset()
// first.
Result<void> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(sqlite_failure(last_error(db_, rc)));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // An explicit length keeps text with NUL bytes whole; SQLite copies it.
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// SQLITE_STATIC makes SQLite keep the caller's pointer. reset() does not clear bindings, so bind
// again before another run if the text has gone.
Result<void> Statement::bind_stable_text(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Everything else is an error, including SQLITE_BUSY and constraint violations; nothing is
  // retried here.
  return std::unexpected(sqlite_failure(last_error(db_, rc)));
}

// Meaningful only after step() has returned true, and until the next step or reset.
Row Statement::row() const { return Row(stmt_); }

// ---- Row ----

ZevirodevError Row::conversion(int col, std::string reason) const {
  return sqlite_failure(SqliteError::conversion(col, std::move(reason)));
}

Result<std::optional<std::string_view>> Row::text_view(int col) const {
  // The class is checked before the text is fetched, because sqlite3_column_text converts other
  // types: an INTEGER 5 would read as "5" instead of failing.
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<std::string_view>();
  if (type != SQLITE_TEXT) {
    return std::unexpected(
        conversion(col, fmt::format("expected TEXT, found {}", storage_class_name(type))));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length is asked for after the text call, so it counts the bytes of the UTF-8 form and
  // keeps any NUL bytes inside the value.
  const std::string_view value(
      data != nullptr ? data : "",
      data != nullptr ? static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)) : 0);
  if (!is_valid_utf8(value)) return std::unexpected(conversion(col, "text is not valid UTF-8"));
  return std::optional<std::string_view>(value);
}

Result<std::string_view> Row::required_text_view(int col) const {
  std::optional<std::string_view> value = ZV_TRY(text_view(col));
  if (!value) return std::unexpected(conversion(col, "expected TEXT, found NULL"));
  return *value;
}

Result<std::optional<std::string>> Row::optional_text(int col) const {
  const std::optional<std::string_view> value = ZV_TRY(text_view(col));
  if (!value) return std::optional<std::string>();
  // Copies the text out of SQLite's buffer, so the result outlives the current row.
  return std::optional<std::string>(std::in_place, *value);
}

Result<std::string> Row::text(int col) const {
  return std::string(ZV_TRY(required_text_view(col)));
}

Result<std::optional<std::int64_t>> Row::optional_int64(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  // Nothing is coerced: a REAL 3.0 or a TEXT "3" fails too.
  if (type != SQLITE_INTEGER) {
    return std::unexpected(
        conversion(col, fmt::format("expected INTEGER, found {}", storage_class_name(type))));
  }
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::int64_t> Row::int64(int col) const {
  std::optional<std::int64_t> value = ZV_TRY(optional_int64(col));
  if (!value) return std::unexpected(conversion(col, "expected INTEGER, found NULL"));
  return *value;
}

Result<bool> Row::boolean(int col) const { return ZV_TRY(int64(col)) != 0; }

Result<UtcTime> Row::time(int col) const {
  const std::string_view value = ZV_TRY(required_text_view(col));
  auto parsed = parse_db_time(value);
  if (!parsed) {
    return std::unexpected(conversion(
        col, fmt::format("not an RFC 3339 time ({})", time_parse_message(parsed.error()))));
  }
  return *parsed;
}

Result<UtcTime> Row::time_or_now(int col, TimeReader reader) const {
  const std::string_view value = ZV_TRY(required_text_view(col));
  if (auto parsed = reader(value)) return *parsed;
  // The parse error is dropped and nothing is written back, so reading the same row twice can give
  // two different times.
  return utc_now();
}

// Turns the failures optional_text_time still reports, a wrong storage class or invalid UTF-8,
// into an absent value, so a caller cannot tell them from NULL.
std::optional<UtcTime> Row::optional_time(int col) const {
  Result<std::optional<UtcTime>> time = optional_text_time(col);
  return time ? *time : std::nullopt;
}

Result<std::optional<UtcTime>> Row::optional_text_time(int col) const {
  const std::optional<std::string_view> value = ZV_TRY(text_view(col));
  if (!value) return std::optional<UtcTime>();
  auto parsed = parse_db_time(*value);
  // Unreadable text is treated as NULL here, unlike in time(), where it fails the row.
  if (!parsed) return std::optional<UtcTime>();
  return std::optional<UtcTime>(*parsed);
}

// Does not go through text_view, which would fail the row on invalid UTF-8; here such text counts
// as absent metadata, and only a wrong storage class is an error.
Result<std::optional<Json>> Row::metadata(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<Json>();
  if (type != SQLITE_TEXT) {
    return std::unexpected(
        conversion(col, fmt::format("expected TEXT, found {}", storage_class_name(type))));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const std::string_view text(
      data != nullptr ? data : "",
      data != nullptr ? static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)) : 0);
  if (!is_valid_utf8(text)) return std::optional<Json>();
  // With exceptions off, bad JSON comes back as a discarded value. The text "null" does parse,
  // giving a present JSON null rather than an absent value.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::optional<Json>();
  return std::optional<Json>(std::move(parsed));
}

Result<Json> Row::json_or_null(int col) const {
  const std::string value = ZV_TRY(text(col));
  auto parsed = read_json_text(value);
  // Stored "null" and text that cannot be read give the same result, so callers cannot tell them
  // apart.
  return parsed ? std::move(*parsed) : Json(nullptr);
}

}  // namespace zv::db
