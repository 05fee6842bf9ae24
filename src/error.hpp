// The engine's one error type. Every fallible operation yields a value or a ZevirodevError; the
// front end turns one into a JSON-RPC error object (message = display text, code = code()).
#pragma once

#include <cerrno>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zv {

class ZevirodevError;

// An operating-system I/O error: an errno with glibc's text, or a message of its own.
struct IoError {
  int os_code = 0;  // 0 when the error carries no errno
  std::string message;

  static IoError from_errno(int err);
  static IoError custom(std::string message);
  std::string display() const;
  std::string debug() const;
};

// A libgit2 error: its message, error class (0 = none) and return code (-1 = generic).
struct GitError {
  std::string message;
  int klass = 0;
  int code = -1;

  // Takes git_error_last() for a failed call that returned `code`.
  static GitError last(int code);
  static GitError with_message(std::string message);
  std::string display() const;
  std::string debug() const;
};

// The SQLite binding's error. Its forms: an SQLite failure (codes + message), a column
// conversion failure, one of two fixed texts, or a ZevirodevError an operation hands back.
struct SqliteError {
  enum class Form { Failure, Conversion, ExecuteReturnedResults, QueryReturnedNoRows, Carried };
  Form form = Form::Failure;
  int result_code = 0;
  int extended_code = 0;
  int column = -1;  // Conversion only
  std::string message;
  std::shared_ptr<const ZevirodevError> carried;  // Carried only

  static SqliteError failure(int result_code, int extended_code, std::string message);
  static SqliteError conversion(int column, std::string reason);
  static SqliteError execute_returned_results();
  static SqliteError query_returned_no_rows();
  static SqliteError carry(ZevirodevError error);
  std::string display() const;
  std::string debug() const;
};

// A JSON reader or writer error; the position is set only when text was being read.
struct JsonError {
  std::string message;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;

  static JsonError at(std::string message, std::size_t line, std::size_t column);
  static JsonError plain(std::string message);
  std::string display() const;
  std::string debug() const;
};

// The asynchronous database layer's error: the connection is gone, or an operation failed.
struct AsyncSqliteError {
  std::optional<SqliteError> operation_error;  // empty = connection closed

  static AsyncSqliteError connection_closed();
  static AsyncSqliteError from(SqliteError error);
  bool is_connection_closed() const { return !operation_error.has_value(); }
  std::string display() const;
  std::string debug() const;
};

struct RpcErrorPayload {
  std::int64_t code = 0;
  std::string message;
};

class ZevirodevError {
 public:
  enum class Kind {
    Io,
    Git,
    Sqlite,
    Json,
    AsyncSqlite,
    SlotUnavailable,
    SlotTimeout,
    Preemption,
    InvalidContext,
    SnapshotNotFound,
    Pty,
    SessionNotFound,
    Execution,
    Queue,
    FileNotFound,
    InvalidOperation,
    Config,
    MergeConflict,
    Rpc,
  };

  // Wrapped library errors (variants 0 to 4).
  static ZevirodevError Io(IoError e);
  static ZevirodevError IoErrno(int err) { return Io(IoError::from_errno(err)); }
  static ZevirodevError Git(GitError e);
  static ZevirodevError Sqlite(SqliteError e);
  static ZevirodevError Json(JsonError e);
  static ZevirodevError AsyncSqlite(AsyncSqliteError e);
  // Message-carrying variants.
  static ZevirodevError SlotUnavailable(std::string text);
  static ZevirodevError SlotTimeout(std::uint64_t ms);
  static ZevirodevError Preemption(std::string text);
  static ZevirodevError InvalidContext(std::string text);
  static ZevirodevError SnapshotNotFound(std::string text);
  static ZevirodevError Pty(std::string text);
  static ZevirodevError SessionNotFound(std::string text);
  static ZevirodevError Execution(std::string text);
  static ZevirodevError Queue(std::string text);
  static ZevirodevError FileNotFound(std::string text);
  static ZevirodevError InvalidOperation(std::string text);
  static ZevirodevError Config(std::string text);
  static ZevirodevError MergeConflict(std::string text);
  static ZevirodevError Rpc(std::int64_t code, std::string message);

  // Defined in error.cpp: copying or destroying the payload variant is a sizeable function, and
  // inline it would be compiled again in every unit that passes an error on.
  ZevirodevError(const ZevirodevError& other);
  ZevirodevError(ZevirodevError&& other) noexcept;
  ZevirodevError& operator=(const ZevirodevError& other);
  ZevirodevError& operator=(ZevirodevError&& other) noexcept;
  ~ZevirodevError();

  Kind kind() const { return kind_; }
  // The JSON-RPC error code of the variant (Rpc carries its own).
  std::int64_t code() const;
  // The display text: the JSON-RPC error message.
  std::string display() const;
  // The debug form written after "Error: " when start-up fails; always one line.
  std::string debug() const;
  // The variant's name, e.g. "SlotTimeout".
  static const char* kind_name(Kind kind);

  // Payload access; each is valid only for its own kinds.
  const std::string& text() const { return std::get<std::string>(payload_); }
  std::uint64_t timeout_ms() const { return std::get<std::uint64_t>(payload_); }
  const IoError& io() const { return std::get<IoError>(payload_); }
  const GitError& git() const { return std::get<GitError>(payload_); }
  const SqliteError& sqlite() const { return std::get<SqliteError>(payload_); }
  const JsonError& json() const { return std::get<JsonError>(payload_); }
  const AsyncSqliteError& async_sqlite() const { return std::get<AsyncSqliteError>(payload_); }
  const RpcErrorPayload& rpc() const { return std::get<RpcErrorPayload>(payload_); }

 private:
  using Payload = std::variant<std::string, std::uint64_t, IoError, GitError, SqliteError,
                               JsonError, AsyncSqliteError, RpcErrorPayload>;
  ZevirodevError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

template <class T>
using Result = std::expected<T, ZevirodevError>;
using VoidResult = Result<void>;

inline std::unexpected<ZevirodevError> fail(ZevirodevError e) {
  return std::unexpected<ZevirodevError>(std::move(e));
}

// Writes a text in debug form: double quotes, with `"`, `\` and control characters escaped
// (\n, \r, \t, else \u{hex}), so that it stays on one line.
std::string debug_quote(std::string_view text);

// The error an exception caught at the edge of a request or a worker stands for: running out of
// memory is the Io error of ENOMEM, any other exception an invalid operation with its own text.
ZevirodevError error_of_exception(const std::exception& e);

// The errno of the last failed call as an Io error.
inline ZevirodevError last_io_error() { return ZevirodevError::IoErrno(errno); }

}  // namespace zv

// Propagates the error of an expression yielding std::expected<T, E>, else evaluates to its
// value (or to void). Uses the GNU statement-expression extension that g++ supports. The value
// is taken with `*` rather than `.value()`: it is known to be there, and `.value()` would make
// every unit compile the throwing path (std::bad_expected_access<E>) for nothing.
#define ZV_TRY(...)                                              \
  ({                                                             \
    auto&& zv_try_result_ = (__VA_ARGS__);                       \
    if (!zv_try_result_) {                                       \
      return std::unexpected(std::move(zv_try_result_).error()); \
    }                                                            \
    *std::move(zv_try_result_);                                  \
  })
