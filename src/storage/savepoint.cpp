#include "storage/savepoint.hpp"

#include <string>
#include <utility>

namespace zv::db {

Savepoint::Savepoint(Connection conn, std::string_view name) : conn_(conn), name_(name) {}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : conn_(other.conn_), name_(std::move(other.name_)), open_(std::exchange(other.open_, false)) {}

Result<Savepoint> Savepoint::open(Connection conn, std::string_view name) {
  ZV_TRY(conn.exec_batch(("SAVEPOINT " + std::string(name)).c_str()));
  return Savepoint(conn, name);
}

Result<void> Savepoint::release() {
  ZV_TRY(conn_.exec_batch(("RELEASE " + name_).c_str()));
  open_ = false;
  return {};
}

Savepoint::~Savepoint() {
  if (!open_) return;
  // Rolling back keeps the savepoint open; the release then ends it. Failures here have no one
  // to be reported to.
  (void)conn_.exec_batch(("ROLLBACK TO " + name_).c_str());
  (void)conn_.exec_batch(("RELEASE " + name_).c_str());
}

}  // namespace zv::db
