/*
 * Runs one insert through AsyncDb, so registering an id that already has a row succeeds and
 * changes nothing.
 */
#include "trace/own_environment.hpp"

#include <string_view>

#include "storage/db.hpp"
#include "storage/sqlite.hpp"
#include "util/time.hpp"

namespace zv {

namespace {
// In SQLite, OR IGNORE also skips a row that breaks a NOT NULL or CHECK constraint.
constexpr std::string_view kRegister =
    "INSERT OR IGNORE INTO environments (id, name, mode, created_at, updated_at, status) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
}  // namespace

VoidResult register_own_environment(AsyncDb& db, const std::string& environment_id, bool remote) {
  return db.call([environment_id, remote](db::Connection& conn) {
    // One clock reading serves both time columns, so a new row starts with equal values.
    const UtcTime now = utc_now();
    return db::execute(conn, kRegister, environment_id, environment_id,
                       std::string_view(remote ? "remote" : "local"), now, now,
                       std::string_view("active"));
  });
}

}  // namespace zv
