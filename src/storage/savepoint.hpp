// A savepoint on the open connection held for one scope: every write made inside it is kept
// only when `release()` succeeds; on any other path the destructor rolls them back and releases
// the savepoint, so the connection never stays inside a transaction. Opened outside a
// transaction, it is one (its release commits); opened inside one, it nests.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "storage/db.hpp"

namespace zv::db {

class Savepoint {
 public:
  // `name` is a fixed identifier chosen by the caller, never outside input.
  static Result<Savepoint> open(Connection conn, std::string_view name);

  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();

  // Keeps the writes. When this fails the savepoint is still open and is undone on destruction.
  Result<void> release();

 private:
  Savepoint(Connection conn, std::string_view name);

  Connection conn_;
  std::string name_;
  bool open_ = true;
};

}  // namespace zv::db
