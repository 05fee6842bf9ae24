/*
 * Turns failures from the operating system, libgit2, SQLite and JSON into one error type that
 * carries a kind, a payload, a number and two texts. Each source has its own small struct, filled
 * by a factory function, and a ZevirodevError factory then wraps that struct, or a plain string or
 * number, under its kind. After that the kind alone decides which payload is read, which code is
 * reported and how the text begins. display gives the sentence for people, while debug gives a
 * structured form with quoted strings; both call the same method on the wrapped struct. An
 * SqliteError can in turn hold a whole ZevirodevError, so these calls may nest.
 */
#include "error.hpp"

#include <fmt/format.h>
#include <git2/errors.h>

#include <cstring>
#include <new>

#include "util/utf8.hpp"

namespace zv {
namespace {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The conversion to std::string copies the text before buf goes out of scope, so the result is
  // valid even when the pointer is into buf.
  return text;
}

// The position in the table is libgit2's class number, so 4 gives "Reference" and 35 gives
// "Internal". A name inserted anywhere but at the end would shift the meaning of those after it.
const char* git_class_name(int klass) {
  static constexpr const char* names[] = {
      "None",      "NoMemory", "Os",       "Invalid",    "Reference", "Zlib",     "Repository",
      "Config",    "Regex",    "Odb",      "Index",      "Object",    "Net",      "Tag",
      "Tree",      "Indexer",  "Ssl",      "Submodule",  "Thread",    "Stash",    "Checkout",
      "FetchHead", "Merge",    "Ssh",      "Filter",     "Revert",    "Callback", "CherryPick",
      "Describe",  "Rebase",   "Filesystem", "Patch",    "Worktree",  "Sha1",     "Http",
      "Internal"};
  // The lower bound is tested before indexing because klass is signed; a negative class, or one
  // past the table, falls through to "Unknown".
  if (klass >= 0 && klass < static_cast<int>(std::size(names))) return names[klass];
  return "Unknown";
}

// A switch rather than a table, since the codes are negative and have gaps: -2 and -25 to -29 have
// no case and come out as "Unknown".
const char* git_code_name(int code) {
  switch (code) {
    case 0: return "Ok";
    case -1: return "GenericError";
    case -3: return "NotFound";
    case -4: return "Exists";
    case -5: return "Ambiguous";
    case -6: return "BufSize";
    case -7: return "User";
    case -8: return "BareRepo";
    case -9: return "UnbornBranch";
    case -10: return "Unmerged";
    case -11: return "NotFastForward";
    case -12: return "InvalidSpec";
    case -13: return "Conflict";
    case -14: return "Locked";
    case -15: return "Modified";
    case -16: return "Auth";
    case -17: return "Certificate";
    case -18: return "Applied";
    case -19: return "Peel";
    case -20: return "Eof";
    case -21: return "Invalid";
    case -22: return "Uncommitted";
    case -23: return "Directory";
    case -24: return "MergeConflict";
    case -30: return "PassThrough";
    case -31: return "IterOver";
    case -32: return "Retry";
    case -33: return "HashsumMismatch";
    case -34: return "IndexDirty";
    case -35: return "ApplyFail";
    case -36: return "Owner";
    default: return "Unknown";
  }
}

}  // namespace

// Puts text in double quotes and escapes what would break the quoting or the line, so the result
// has no raw control byte below 0x20 and no raw 0x7f. Empty text gives just the two quotes.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // The byte is taken as unsigned so that those from 0x80 up do not compare as negative, and so
  // below 0x20. They reach the last branch instead, which leaves multi-byte UTF-8 characters
  // whole.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Running out of memory is reported as the system error ENOMEM, which gives code -32000; every
// other exception becomes InvalidOperation with code -32600.
ZevirodevError error_of_exception(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return ZevirodevError::IoErrno(ENOMEM);
  // what() may hold arbitrary bytes, so the text goes through lossy_utf8 before it is stored as a
  // message.
  return ZevirodevError::InvalidOperation(lossy_utf8(e.what()));
}

// ---- IoError ----
IoError IoError::from_errno(int err) { return IoError{err, errno_text(err)}; }
// An os_code of 0 marks an error with no errno behind it; display and debug both test for it to
// choose their form.
IoError IoError::custom(std::string message) { return IoError{0, std::move(message)}; }
std::string IoError::display() const {
  // For errno 2 this gives "No such file or directory (os error 2)".
  if (os_code != 0) return fmt::format("{} (os error {})", message, os_code);
  return message;
}
std::string IoError::debug() const {
  if (os_code != 0) return fmt::format("Os {{ code: {}, message: {} }}", os_code, debug_quote(message));
  return fmt::format("Custom({})", debug_quote(message));
}

// ---- GitError ----
GitError GitError::last(int code) {
  // libgit2 keeps the last error per thread and a later call may replace it, so this must run on
  // the thread of the failed call and before any other libgit2 call. The message is copied below
  // because libgit2 owns the original.
  const git_error* e = git_error_last();
  GitError out;
  out.code = code;
  if (e != nullptr) {
    out.message = e->message != nullptr ? e->message : "";
    out.klass = e->klass;
  } else {
    out.message = "unknown error";
  }
  // libgit2 messages may end with a newline; keep the text on one line.
  while (!out.message.empty() && (out.message.back() == '\n' || out.message.back() == '\r')) {
    out.message.pop_back();
  }
  return out;
}
GitError GitError::with_message(std::string message) { return GitError{std::move(message), 0, -1}; }
std::string GitError::display() const {
  std::string out = message;
  // Class 0 and code -1 are left out, as they say no more than that something failed. With class 4
  // and code -3 the message is followed by "; class=Reference (4); code=NotFound (-3)".
  if (klass != 0) out += fmt::format("; class={} ({})", git_class_name(klass), klass);
  if (code != -1) out += fmt::format("; code={} ({})", git_code_name(code), code);
  return out;
}
std::string GitError::debug() const {
  // Unlike display, this prints both numbers whatever their value and does not translate them into
  // names.
  return fmt::format("Error {{ code: {}, klass: {}, message: {} }}", code, klass,
                     debug_quote(message));
}

// ---- SqliteError ----
SqliteError SqliteError::failure(int result_code, int extended_code, std::string message) {
  // The two result codes appear only in debug; display shows the message alone.
  SqliteError e;
  e.form = Form::Failure;
  e.result_code = result_code;
  e.extended_code = extended_code;
  e.message = std::move(message);
  return e;
}
SqliteError SqliteError::conversion(int column, std::string reason) {
  SqliteError e;
  e.form = Form::Conversion;
  e.column = column;
  e.message = std::move(reason);
  return e;
}
SqliteError SqliteError::execute_returned_results() {
  SqliteError e;
  e.form = Form::ExecuteReturnedResults;
  // display returns this message, while debug prints only the name of the form.
  e.message = "Execute returned results - did you mean to call query?";
  return e;
}
SqliteError SqliteError::query_returned_no_rows() {
  SqliteError e;
  e.form = Form::QueryReturnedNoRows;
  e.message = "Query returned no rows";
  return e;
}
SqliteError SqliteError::carry(ZevirodevError error) {
  SqliteError e;
  e.form = Form::Carried;
  // The error is held through a shared pointer because a ZevirodevError can itself contain an
  // SqliteError, and neither could hold the other by value. Copies of this SqliteError share the
  // one constant error.
  e.carried = std::make_shared<const ZevirodevError>(std::move(error));
  return e;
}
std::string SqliteError::display() const {
  switch (form) {
    case Form::Conversion:
      return fmt::format("Conversion error at column {}: {}", column, message);
    case Form::Carried:
      // The carried error speaks for itself, prefix included. A Config error "x" carried here and
      // wrapped by ZevirodevError::Sqlite reads "SQLite error: Configuration error: x". A null
      // pointer gives an empty text.
      return carried ? carried->display() : std::string();
    default:
      // Failure and the two fixed-message forms end here, so their factories must set message.
      return message;
  }
}
std::string SqliteError::debug() const {
  // With no default case, the compiler can warn when a new form is added without its debug text;
  // the return after the switch covers only values outside the enum.
  switch (form) {
    case Form::Failure:
      return fmt::format("SqliteFailure(Error {{ code: {}, extended_code: {} }}, Some({}))",
                         result_code, extended_code, debug_quote(message));
    case Form::Conversion:
      return fmt::format("FromSqlConversionFailure({}, {})", column, debug_quote(message));
    case Form::ExecuteReturnedResults: return "ExecuteReturnedResults";
    case Form::QueryReturnedNoRows: return "QueryReturnedNoRows";
    case Form::Carried: return carried ? carried->debug() : std::string("Carried");
  }
  return message;
}

// ---- JsonError ----
JsonError JsonError::at(std::string message, std::size_t line, std::size_t column) {
  return JsonError{std::move(message), line, column};
}
JsonError JsonError::plain(std::string message) {
  return JsonError{std::move(message), std::nullopt, std::nullopt};
}
std::string JsonError::display() const {
  // The position is printed only when both numbers are present, so an error made by plain shows
  // its message alone.
  if (line && column) return fmt::format("{} at line {} column {}", message, *line, *column);
  return message;
}
std::string JsonError::debug() const {
  if (line && column) {
    return fmt::format("Error({}, line: {}, column: {})", debug_quote(message), *line, *column);
  }
  return fmt::format("Error({})", debug_quote(message));
}

// ---- AsyncSqliteError ----
AsyncSqliteError AsyncSqliteError::connection_closed() { return AsyncSqliteError{}; }
AsyncSqliteError AsyncSqliteError::from(SqliteError error) {
  return AsyncSqliteError{std::move(error)};
}
std::string AsyncSqliteError::display() const {
  // An empty operation_error is what marks a closed connection; there is no separate flag. from
  // fills it, and the inner SqliteError then supplies the text.
  if (!operation_error) return "ConnectionClosed";
  return fmt::format("Sqlite(\"{}\")", operation_error->display());
}
std::string AsyncSqliteError::debug() const {
  if (!operation_error) return "ConnectionClosed";
  return fmt::format("Sqlite({})", operation_error->debug());
}

// ---- ZevirodevError ----
ZevirodevError::ZevirodevError(const ZevirodevError& other) = default;
// The noexcept matters to containers: std::vector moves its elements when it grows only if the
// move cannot throw, and would otherwise copy these errors.
ZevirodevError::ZevirodevError(ZevirodevError&& other) noexcept = default;
ZevirodevError& ZevirodevError::operator=(const ZevirodevError& other) = default;
ZevirodevError& ZevirodevError::operator=(ZevirodevError&& other) noexcept = default;
ZevirodevError::~ZevirodevError() = default;

// Each factory pairs a kind with the payload type that code, display and debug read for that kind.
// They choose the accessor from the kind alone, so a new kind must keep the same pairing here and
// in each switch below.
ZevirodevError ZevirodevError::Io(IoError e) { return {Kind::Io, std::move(e)}; }
ZevirodevError ZevirodevError::Git(GitError e) { return {Kind::Git, std::move(e)}; }
ZevirodevError ZevirodevError::Sqlite(SqliteError e) { return {Kind::Sqlite, std::move(e)}; }
ZevirodevError ZevirodevError::Json(JsonError e) { return {Kind::Json, std::move(e)}; }
ZevirodevError ZevirodevError::AsyncSqlite(AsyncSqliteError e) {
  return {Kind::AsyncSqlite, std::move(e)};
}
ZevirodevError ZevirodevError::SlotUnavailable(std::string t) {
  return {Kind::SlotUnavailable, std::move(t)};
}
ZevirodevError ZevirodevError::SlotTimeout(std::uint64_t ms) { return {Kind::SlotTimeout, ms}; }
ZevirodevError ZevirodevError::Preemption(std::string t) { return {Kind::Preemption, std::move(t)}; }
ZevirodevError ZevirodevError::InvalidContext(std::string t) {
  return {Kind::InvalidContext, std::move(t)};
}
ZevirodevError ZevirodevError::SnapshotNotFound(std::string t) {
  return {Kind::SnapshotNotFound, std::move(t)};
}
ZevirodevError ZevirodevError::Pty(std::string t) { return {Kind::Pty, std::move(t)}; }
ZevirodevError ZevirodevError::SessionNotFound(std::string t) {
  return {Kind::SessionNotFound, std::move(t)};
}
ZevirodevError ZevirodevError::Execution(std::string t) { return {Kind::Execution, std::move(t)}; }
ZevirodevError ZevirodevError::Queue(std::string t) { return {Kind::Queue, std::move(t)}; }
ZevirodevError ZevirodevError::FileNotFound(std::string t) {
  return {Kind::FileNotFound, std::move(t)};
}
ZevirodevError ZevirodevError::InvalidOperation(std::string t) {
  return {Kind::InvalidOperation, std::move(t)};
}
ZevirodevError ZevirodevError::Config(std::string t) { return {Kind::Config, std::move(t)}; }
ZevirodevError ZevirodevError::MergeConflict(std::string t) {
  return {Kind::MergeConflict, std::move(t)};
}
// The only kind whose number comes from the caller: code returns it unchanged.
ZevirodevError ZevirodevError::Rpc(std::int64_t code, std::string message) {
  return {Kind::Rpc, RpcErrorPayload{code, std::move(message)}};
}

const char* ZevirodevError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Io: return "Io";
    case Kind::Git: return "Git";
    case Kind::Sqlite: return "Sqlite";
    case Kind::Json: return "Json";
    case Kind::AsyncSqlite: return "AsyncSqlite";
    case Kind::SlotUnavailable: return "SlotUnavailable";
    case Kind::SlotTimeout: return "SlotTimeout";
    case Kind::Preemption: return "Preemption";
    case Kind::InvalidContext: return "InvalidContext";
    case Kind::SnapshotNotFound: return "SnapshotNotFound";
    case Kind::Pty: return "Pty";
    case Kind::SessionNotFound: return "SessionNotFound";
    case Kind::Execution: return "Execution";
    case Kind::Queue: return "Queue";
    case Kind::FileNotFound: return "FileNotFound";
    case Kind::InvalidOperation: return "InvalidOperation";
    case Kind::Config: return "Config";
    case Kind::MergeConflict: return "MergeConflict";
    case Kind::Rpc: return "Rpc";
  }
  return "Unknown";
}

// -32700, -32600 and -32603 are JSON-RPC's own codes for a parse error, an invalid request and an
// internal error. The other fixed codes lie within -32000 to -32099, the range it leaves to
// servers. Sqlite and AsyncSqlite share -32002, so the number alone does not tell them apart.
std::int64_t ZevirodevError::code() const {
  switch (kind_) {
    case Kind::Io: return -32000;
    case Kind::Git: return -32001;
    case Kind::Sqlite: return -32002;
    case Kind::Json: return -32700;
    case Kind::AsyncSqlite: return -32002;
    case Kind::SlotUnavailable: return -32010;
    case Kind::SlotTimeout: return -32011;
    case Kind::Preemption: return -32012;
    case Kind::InvalidContext: return -32020;
    case Kind::SnapshotNotFound: return -32030;
    case Kind::Pty: return -32040;
    case Kind::SessionNotFound: return -32041;
    case Kind::Execution: return -32042;
    case Kind::Queue: return -32050;
    case Kind::FileNotFound: return -32060;
    case Kind::InvalidOperation: return -32600;
    case Kind::Config: return -32603;
    case Kind::MergeConflict: return -32070;
    case Kind::Rpc: return rpc().code;
  }
  return -32603;
}

std::string ZevirodevError::display() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + io().display();
    case Kind::Git: return "Git error: " + git().display();
    case Kind::Sqlite: return "SQLite error: " + sqlite().display();
    case Kind::Json: return "JSON error: " + json().display();
    case Kind::AsyncSqlite: return "AsyncDb error: " + async_sqlite().display();
    case Kind::SlotUnavailable: return "Mutation slot unavailable: " + text();
    // The payload here is a number of milliseconds, not text: 5000 reads "Mutation slot timeout
    // after 5000ms".
    case Kind::SlotTimeout: return fmt::format("Mutation slot timeout after {}ms", timeout_ms());
    case Kind::Preemption: return "Preemption required: " + text();
    case Kind::InvalidContext: return "Invalid narrative context: " + text();
    case Kind::SnapshotNotFound: return "Snapshot not found: " + text();
    case Kind::Pty: return "PTY error: " + text();
    case Kind::SessionNotFound: return "Session not found: " + text();
    case Kind::Execution: return "Execution error: " + text();
    case Kind::Queue: return "Queue error: " + text();
    case Kind::FileNotFound: return "File not found: " + text();
    case Kind::InvalidOperation: return "Invalid operation: " + text();
    case Kind::Config: return "Configuration error: " + text();
    case Kind::MergeConflict: return "Merge conflict: " + text();
    case Kind::Rpc: return fmt::format("RPC error: {} - {}", rpc().code, rpc().message);
  }
  return {};
}

std::string ZevirodevError::debug() const {
  const char* name = kind_name(kind_);
  switch (kind_) {
    case Kind::Io: return fmt::format("{}({})", name, io().debug());
    case Kind::Git: return fmt::format("{}({})", name, git().debug());
    case Kind::Sqlite: return fmt::format("{}({})", name, sqlite().debug());
    case Kind::Json: return fmt::format("{}({})", name, json().debug());
    case Kind::AsyncSqlite: return fmt::format("{}({})", name, async_sqlite().debug());
    case Kind::SlotTimeout: return fmt::format("{}({})", name, timeout_ms());
    case Kind::Rpc:
      return fmt::format("{} {{ code: {}, message: {} }}", name, rpc().code,
                         debug_quote(rpc().message));
    // The remaining kinds all carry a string, so FileNotFound on a.txt gives
    // FileNotFound("a.txt"). A new kind with another payload needs its own case above, or text()
    // would be asked for a string it does not hold.
    default: return fmt::format("{}({})", name, debug_quote(text()));
  }
}

}  // namespace zv
