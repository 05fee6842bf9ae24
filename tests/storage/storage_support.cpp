/*
 * Gives the storage tests a scratch directory that lives as long as its TempDir, and access to the
 * database file in it. open_db goes through the program's own sqlite module, while inspect and
 * exec_outside each open a raw connection for one call and close it on return.
 */
#include "storage/storage_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "storage/sqlite.hpp"

namespace zv::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zv-storage-XXXXXX").string();
  // mkdtemp replaces the X's inside `pattern` and returns a pointer into it, so path_ takes its
  // copy before `pattern` goes away.
  const char* made = mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

struct OutsideConnection {
  sqlite3* db = nullptr;
  explicit OutsideConnection(const std::filesystem::path& file) {
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Waits up to 5000 ms for a lock another connection holds, rather than failing at once.
    sqlite3_busy_timeout(db, 5000);
  }
  ~OutsideConnection() { sqlite3_close(db); }
};

}  // namespace

std::vector<std::string> inspect(const std::filesystem::path& file, const std::string& sql) {
  OutsideConnection conn(file);
  std::vector<std::string> rows;
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in `sql` is compiled; exec_outside is the one that runs a batch.
  if (sqlite3_prepare_v2(conn.db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(conn.db) << " in " << sql;
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) line += '|';
      // A NULL column gives a null pointer and adds no text after its separator, so 1, NULL, 2
      // becomes "1||2".
      if (const unsigned char* text = sqlite3_column_text(stmt, i)) {
        line.append(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, i));
      }
    }
    rows.push_back(std::move(line));
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(conn.db) << " in " << sql;
  // Must come before `conn` is destroyed, since sqlite3_close refuses a connection with open
  // statements.
  sqlite3_finalize(stmt);
  return rows;
}

std::string exec_outside(const std::filesystem::path& file, const std::string& sql) {
  OutsideConnection conn(file);
  char* message = nullptr;
  if (sqlite3_exec(conn.db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
  std::string text = message != nullptr ? message : "error";
  sqlite3_free(message);
  return text;
}

std::shared_ptr<AsyncDb> open_db(const TempDir& dir, bool remote) {
  auto db = sqlite::create_shared_db(dir.db_path(), remote);
  if (!db) ADD_FAILURE() << db.error().display();
  return db ? *db : nullptr;
}

}  // namespace zv::testing
