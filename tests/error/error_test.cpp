/*
 * Checks the display text, numeric code and debug form of engine errors, and how a caught
 * exception becomes such an error. Errors are built through the factories of ZevirodevError; those
 * that wrap a JSON, SQLite, Git or system error show its text behind a prefix and take their code
 * from the wrapping kind. The exception test throws and catches for real before it makes the same
 * display and code comparisons.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace zv {
namespace {

// An error with its two expected outward forms. The code is usually fixed by the variant, but Rpc
// passes on the number it was given.
struct ErrorCase {
  ZevirodevError error;
  std::string display;
  std::int64_t code;
};

TEST(ZevirodevErrorTest, DisplayTextAndCodePerVariant) {
  // Codes are not unique: Sqlite and AsyncSqlite both give -32002, so a code alone does not
  // identify the variant. The Git suffix depends on the numbers: class 4 and code -3 are spelled
  // out after the message, while class 0 and code -1 add nothing. The SQLite failure shows its
  // message without the numbers 19 and 787, and inside AsyncSqlite the carried error appears as a
  // quoted string with its own prefix.
  const std::vector<ErrorCase> cases = {
      {ZevirodevError::SlotTimeout(5000), "Mutation slot timeout after 5000ms", -32011},
      {ZevirodevError::Rpc(-32601, "x"), "RPC error: -32601 - x", -32601},
      {ZevirodevError::Queue(""), "Queue error: ", -32050},
      {ZevirodevError::Json(JsonError::plain("missing field `context`")),
       "JSON error: missing field `context`", -32700},
      {ZevirodevError::Json(JsonError::at("expected value", 1, 1)),
       "JSON error: expected value at line 1 column 1", -32700},
      {ZevirodevError::IoErrno(EISDIR), "IO error: Is a directory (os error 21)", -32000},
      {ZevirodevError::Io(IoError::custom("background task failed")),
       "IO error: background task failed", -32000},
      {ZevirodevError::Sqlite(SqliteError::failure(19, 787, "FOREIGN KEY constraint failed")),
       "SQLite error: FOREIGN KEY constraint failed", -32002},
      {ZevirodevError::Sqlite(SqliteError::query_returned_no_rows()),
       "SQLite error: Query returned no rows", -32002},
      {ZevirodevError::AsyncSqlite(AsyncSqliteError::connection_closed()),
       "AsyncDb error: ConnectionClosed", -32002},
      {ZevirodevError::AsyncSqlite(AsyncSqliteError::from(SqliteError::carry(
           ZevirodevError::Sqlite(SqliteError::failure(19, 787, "FOREIGN KEY constraint failed"))))),
       "AsyncDb error: Sqlite(\"SQLite error: FOREIGN KEY constraint failed\")", -32002},
      {ZevirodevError::Git(GitError{"reference 'refs/x' not found", 4, -3}),
       "Git error: reference 'refs/x' not found; class=Reference (4); code=NotFound (-3)",
       -32001},
      {ZevirodevError::Git(GitError{"plain", 0, -1}), "Git error: plain", -32001},
      {ZevirodevError::SlotUnavailable("Slot held by execution e1"),
       "Mutation slot unavailable: Slot held by execution e1", -32010},
      {ZevirodevError::Preemption("p"), "Preemption required: p", -32012},
      {ZevirodevError::InvalidContext("c"), "Invalid narrative context: c", -32020},
      {ZevirodevError::SnapshotNotFound("s"), "Snapshot not found: s", -32030},
      {ZevirodevError::Pty("p"), "PTY error: p", -32040},
      {ZevirodevError::SessionNotFound("s"), "Session not found: s", -32041},
      {ZevirodevError::Execution("e"), "Execution error: e", -32042},
      {ZevirodevError::FileNotFound("f"), "File not found: f", -32060},
      {ZevirodevError::InvalidOperation("o"), "Invalid operation: o", -32600},
      {ZevirodevError::Config("c"), "Configuration error: c", -32603},
      {ZevirodevError::MergeConflict("m"), "Merge conflict: m", -32070},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Neither check is fatal, so one run reports all wrong rows; the display text tells which row
    // a code belongs to.
    EXPECT_EQ(c.error.code(), c.code) << c.display;
  }
}

TEST(ZevirodevErrorTest, DebugFormStaysOnOneLine) {
  EXPECT_EQ(ZevirodevError::SlotTimeout(5000).debug(), "SlotTimeout(5000)");
  EXPECT_EQ(ZevirodevError::InvalidOperation("Server already running").debug(),
            "InvalidOperation(\"Server already running\")");
  EXPECT_EQ(ZevirodevError::Rpc(-32601, "a\"b").debug(),
            "Rpc { code: -32601, message: \"a\\\"b\" }");
  // The debug form gives number and message as separate fields, where display would append the
  // number as (os error 20).
  EXPECT_EQ(ZevirodevError::IoErrno(ENOTDIR).debug(),
            "Io(Os { code: 20, message: \"Not a directory\" })");
  EXPECT_EQ(ZevirodevError::Queue("a\nb\x1b").debug(), "Queue(\"a\\nb\\u{1b}\")");
}

TEST(ZevirodevErrorTest, AnExceptionBecomesTheErrorOfItsRequest) {
  struct Case {
    // An exception_ptr keeps the dynamic type, so exceptions of unrelated classes fit in one table
    // without slicing.
    std::exception_ptr thrown;
    std::string display;
    std::int64_t code;
  };
  // bad_array_new_length derives from bad_alloc, and both become the out-of-memory system error
  // instead of showing their what text. The other two keep that text as an invalid operation. The
  // byte 0xff is not valid UTF-8 and comes out as EF BF BD, the encoding of the replacement
  // character U+FFFD.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(std::bad_alloc()), "IO error: Cannot allocate memory (os error 12)",
       -32000},
      {std::make_exception_ptr(std::bad_array_new_length()),
       "IO error: Cannot allocate memory (os error 12)", -32000},
      {std::make_exception_ptr(std::length_error("basic_string::_M_create")),
       "Invalid operation: basic_string::_M_create", -32600},
      {std::make_exception_ptr(std::runtime_error("bad \xff byte")),
       "Invalid operation: bad \xef\xbf\xbd byte", -32600},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.thrown);
    } catch (const std::exception& e) {
      // The reference still refers to the object as thrown, which is what lets a bad_alloc be told
      // from other exceptions here.
      const ZevirodevError error = error_of_exception(e);
      EXPECT_EQ(error.display(), c.display);
      EXPECT_EQ(error.code(), c.code) << c.display;
    }
  }
}

}  // namespace
}  // namespace zv
