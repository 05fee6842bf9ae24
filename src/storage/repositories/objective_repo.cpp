/*
 * Stores objectives and reads them back singly, by a list of ids or as a whole table. The
 * statements name six columns and leave out the table's `environment_id`, which therefore stays
 * NULL on rows inserted here.
 */
#include "storage/repositories/objective_repo.hpp"

#include "storage/record_row.hpp"
#include "storage/temp_id_list.hpp"

namespace zv {

Result<void> ObjectiveRepo::insert(db::Connection conn, const Objective& objective) {
  static constexpr std::string_view kSql =
      "INSERT INTO objectives (id, description, status, created_at, updated_at, metadata) "
      "VALUES (?, ?, ?, ?, ?, ?)";
  return insert_record(conn, kSql, objective);
}

Result<std::optional<Objective>> ObjectiveRepo::get(db::Connection conn, std::string_view id) {
  static constexpr std::string_view kSql =
      "SELECT id, description, status, created_at, updated_at, metadata FROM objectives "
      "WHERE id = ?";
  return db::query_one(conn, kSql, map_record_row<Objective>, id);
}

// The inner join drops ids without a row, so the result can be shorter than `ids` and must not be
// matched to it by index: for ids A, X, B with X unknown, B is at index 1, not 2.
Result<std::vector<Objective>> ObjectiveRepo::get_many(db::Connection conn,
                                                       const std::vector<std::string>& ids) {
  static constexpr std::string_view kSql =
      "SELECT o.id, o.description, o.status, o.created_at, o.updated_at, o.metadata "
      "FROM temp.id_list AS r CROSS JOIN objectives AS o ON o.id = r.id ORDER BY r.pos";
  return db::query_all_over_ids(conn, kSql, map_record_row<Objective>, ids);
}

Result<std::vector<Objective>> ObjectiveRepo::list(db::Connection conn) {
  static constexpr std::string_view kSql =
      "SELECT id, description, status, created_at, updated_at, metadata FROM objectives "
      "ORDER BY created_at DESC";
  return db::query_list(conn, kSql, map_record_row<Objective>);
}

}  // namespace zv
