#include "storage/repositories/change_set_repo.hpp"

#include "storage/record_row.hpp"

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

}  // namespace zv
