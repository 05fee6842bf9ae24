// Shared pieces of the storage tests: a scratch directory, and a second, independent
// connection that inspects the database file the way an outside tool would.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zv {
class AsyncDb;
}

namespace zv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db_path() const { return path_ / "zevirodev.db"; }

 private:
  std::filesystem::path path_;
};

// Opens the database file in `dir` the way the engine does; a failure fails the test (null).
std::shared_ptr<AsyncDb> open_db(const TempDir& dir, bool remote = false);

// Runs `sql` on its own connection to `file` and returns every row as its columns joined by
// '|' (NULL as the empty text), like the sqlite3 shell's list mode. Fails the test on error.
std::vector<std::string> inspect(const std::filesystem::path& file, const std::string& sql);

// Runs a batch on its own connection; returns SQLite's message, or "" on success.
std::string exec_outside(const std::filesystem::path& file, const std::string& sql);

}  // namespace zv::testing
