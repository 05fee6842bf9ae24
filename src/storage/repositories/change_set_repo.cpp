/*
 * Stores and lists change sets. Rows travel by position through the record's field list, so the
 * INSERT and both SELECTs must keep its eight columns in order; a new field means extending all
 * three.
 */
#include "storage/repositories/change_set_repo.hpp"

#include "storage/record_row.hpp"
#include "storage/temp_id_list.hpp"

namespace zv {

Result<void> ChangeSetRepo::insert(db::Connection conn, const ChangeSet& change) {
  static constexpr std::string_view kSql =
      "INSERT INTO change_sets (id, mutation_window_id, file_path, operation, content_before, "
      "content_after, diff, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
  return insert_record(conn, kSql, change);
}

Result<std::vector<ChangeSet>> ChangeSetRepo::list_by_window(db::Connection conn,
                                                             std::string_view mutation_window_id) {
  static constexpr std::string_view kSql =
      "SELECT id, mutation_window_id, file_path, operation, content_before, content_after, "
      "diff, created_at FROM change_sets WHERE mutation_window_id = ? ORDER BY created_at";
  return db::query_list(conn, kSql, map_record_row<ChangeSet>, mutation_window_id);
}

Result<std::vector<ChangeSet>> ChangeSetRepo::list_by_windows(
    db::Connection conn, const std::vector<std::string>& mutation_window_ids) {
  // Ties keep insertion order, the order `list_by_window` gives them.
  static constexpr std::string_view kSql =
      "SELECT c.id, c.mutation_window_id, c.file_path, c.operation, c.content_before, "
      "c.content_after, c.diff, c.created_at "
      "FROM temp.id_list AS r CROSS JOIN change_sets AS c ON c.mutation_window_id = r.id "
      "ORDER BY r.pos, c.created_at, c.rowid";
  return db::query_list_over_ids(conn, kSql, map_record_row<ChangeSet>, mutation_window_ids);
}

}  // namespace zv
