/*
 * Stores threads and reads them back by id, by a list of ids, by objective or all together. The
 * reads select the same eight columns in the same order for one mapper, so a column change has to
 * reach all four SELECTs and the INSERT.
 */
#include "storage/repositories/thread_repo.hpp"

#include "storage/record_row.hpp"
#include "storage/temp_id_list.hpp"

namespace zv {

// `objective_id` and `parent_thread_id` are foreign keys, so where the connection enforces them
// the objective and the parent thread must be stored first. `environment_id` is not named and
// stays NULL.
Result<void> ThreadRepo::insert(db::Connection conn, const Thread& thread) {
  static constexpr std::string_view kSql =
      "INSERT INTO threads (id, objective_id, name, parent_thread_id, status, created_at, "
      "updated_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
  return insert_record(conn, kSql, thread);
}

Result<std::optional<Thread>> ThreadRepo::get(db::Connection conn, std::string_view id) {
  static constexpr std::string_view kSql =
      "SELECT id, objective_id, name, parent_thread_id, status, created_at, updated_at, "
      "metadata FROM threads WHERE id = ?";
  return db::query_one(conn, kSql, map_record_row<Thread>, id);
}

// Ids without a thread vanish in the inner join, so callers must match results by `id` and not by
// index. `ORDER BY r.pos` restores the order of `ids`, which SQL does not promise without it.
Result<std::vector<Thread>> ThreadRepo::get_many(db::Connection conn,
                                                 const std::vector<std::string>& ids) {
  static constexpr std::string_view kSql =
      "SELECT t.id, t.objective_id, t.name, t.parent_thread_id, t.status, t.created_at, "
      "t.updated_at, t.metadata "
      "FROM temp.id_list AS r CROSS JOIN threads AS t ON t.id = r.id ORDER BY r.pos";
  return db::query_all_over_ids(conn, kSql, map_record_row<Thread>, ids);
}

Result<std::vector<Thread>> ThreadRepo::list(db::Connection conn) {
  static constexpr std::string_view kSql =
      "SELECT id, objective_id, name, parent_thread_id, status, created_at, updated_at, metadata\n"
      "                         FROM threads ORDER BY created_at DESC";
  return db::query_list(conn, kSql, map_record_row<Thread>);
}

// Sorts ascending, the reverse of `list`, so the two results cannot be swapped for one another
// without reordering.
Result<std::vector<Thread>> ThreadRepo::list_by_objective(db::Connection conn,
                                                          std::string_view objective_id) {
  static constexpr std::string_view kSql =
      "SELECT id, objective_id, name, parent_thread_id, status, created_at, updated_at, "
      "metadata FROM threads WHERE objective_id = ? ORDER BY created_at";
  return db::query_list(conn, kSql, map_record_row<Thread>, objective_id);
}

}  // namespace zv
