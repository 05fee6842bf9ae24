/*
 * Looks up one environment by id. The mapper reads columns by position, so the SELECT list and the
 * indexes 0 to 7 must change together.
 */
#include "storage/repositories/anchor_repo.hpp"

namespace zv {

Result<Environment> AnchorRepo::row_to_environment(const db::Row& row) {
  Environment env;
  env.id = ZV_TRY(row.text(0));
  env.name = ZV_TRY(row.text(1));
  env.mode = ZV_TRY(row.text(2));
  env.parent_environment_id = ZV_TRY(row.optional_text(3));
  // Passes its own parser in place of the default one. Each time falls back separately, so two
  // unreadable times can come out slightly different.
  env.created_at = ZV_TRY(row.time_or_now(4, parse_json_time));
  env.updated_at = ZV_TRY(row.time_or_now(5, parse_json_time));
  env.status = ZV_TRY(row.text(6));
  env.metadata = ZV_TRY(row.optional_text(7));
  return env;
}

Result<std::optional<Environment>> AnchorRepo::get_environment(db::Connection conn,
                                                               std::string_view id) {
  static constexpr std::string_view kSql =
      "SELECT id, name, mode, parent_environment_id, created_at, updated_at, status, metadata "
      "FROM environments WHERE id = ?1";
  return db::query_one(conn, kSql, row_to_environment, id);
}

}  // namespace zv
