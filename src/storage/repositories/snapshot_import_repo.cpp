/*
 * Records where snapshots and snapshot bundles came from, and lists snapshot imports for one
 * snapshot or a batch. Both list forms select the same columns for the same mapper, the batch form
 * driving the join from a temporary id list.
 */
#include "storage/repositories/snapshot_import_repo.hpp"

#include "storage/record_row.hpp"
#include "storage/temp_id_list.hpp"

namespace zv {

Result<void> SnapshotImportRepo::insert(db::Connection conn, const SnapshotImport& import) {
  static constexpr std::string_view kSql =
      "INSERT INTO snapshot_imports (id, snapshot_id, remote_snapshot_ref_id, "
      "remote_environment_id, import_method, imported_at, previous_snapshot_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)";
  return insert_record(conn, kSql, import);
}

// One snapshot may have several import rows, since `snapshot_id` is indexed but not unique; hence
// a list and not an optional.
Result<std::vector<SnapshotImport>> SnapshotImportRepo::list_by_snapshot(
    db::Connection conn, std::string_view snapshot_id) {
  static constexpr std::string_view kSql =
      "SELECT id, snapshot_id, remote_snapshot_ref_id, remote_environment_id, import_method, "
      "imported_at, previous_snapshot_id FROM snapshot_imports WHERE snapshot_id = ? "
      "ORDER BY imported_at";
  return db::query_list(conn, kSql, map_record_row<SnapshotImport>, snapshot_id);
}

// CROSS JOIN fixes the join order in SQLite, so the id list drives and the imports are found by
// `snapshot_id`. `r.pos` must stay the first sort key, or the imports of different snapshots would
// mix by time.
Result<std::vector<SnapshotImport>> SnapshotImportRepo::list_by_snapshots(
    db::Connection conn, const std::vector<std::string>& snapshot_ids) {
  // Ties keep insertion order, the order `list_by_snapshot` gives them.
  static constexpr std::string_view kSql =
      "SELECT i.id, i.snapshot_id, i.remote_snapshot_ref_id, i.remote_environment_id, "
      "i.import_method, i.imported_at, i.previous_snapshot_id "
      "FROM temp.id_list AS r CROSS JOIN snapshot_imports AS i ON i.snapshot_id = r.id "
      "ORDER BY r.pos, i.imported_at, i.rowid";
  return db::query_list_over_ids(conn, kSql, map_record_row<SnapshotImport>, snapshot_ids);
}

// The table requires `imported_at` and `imported_refs`, while the bundle path and the source
// environment may be NULL.
Result<void> SnapshotBundleImportRepo::insert(db::Connection conn,
                                              const SnapshotBundleImport& import) {
  static constexpr std::string_view kSql =
      "INSERT INTO snapshot_bundle_imports (id, bundle_path, imported_at, imported_refs, "
      "source_environment_id) VALUES (?, ?, ?, ?, ?)";
  return insert_record(conn, kSql, import);
}

}  // namespace zv
