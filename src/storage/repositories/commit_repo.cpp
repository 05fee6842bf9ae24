/*
 * Stores a commit record with one prepared INSERT. The ten column names pair with the ten
 * placeholders by position, so a new column needs both.
 */
#include "storage/repositories/commit_repo.hpp"

#include "storage/record_row.hpp"

namespace zv {

Result<void> CommitRepo::insert(db::Connection conn, const CommitRecord& commit) {
  static constexpr std::string_view kSql =
      "INSERT INTO commits (id, commit_hash, tree_hash, thread_id, parent_commit_id, message, "
      "notes, environment_id, main_repo_commit_hash, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return insert_record(conn, kSql, commit);
}

}  // namespace zv
