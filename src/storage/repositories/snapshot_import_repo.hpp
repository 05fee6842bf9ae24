// Writes the provenance rows of imported snapshots (`snapshot_imports`) and imported snapshot
// bundles (`snapshot_bundle_imports`); the latter are never read back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage/commit_records.hpp"
#include "storage/db.hpp"

namespace zv {

struct SnapshotImportRepo {
  static Result<void> insert(db::Connection conn, const SnapshotImport& import);
  // The snapshot's imports, oldest imported_at first.
  static Result<std::vector<SnapshotImport>> list_by_snapshot(db::Connection conn,
                                                              std::string_view snapshot_id);
  // The imports of all the snapshots, snapshot by snapshot in the order given, each snapshot's
  // as `list_by_snapshot`.
  static Result<std::vector<SnapshotImport>> list_by_snapshots(
      db::Connection conn, const std::vector<std::string>& snapshot_ids);
};

struct SnapshotBundleImportRepo {
  static Result<void> insert(db::Connection conn, const SnapshotBundleImport& import);
};

}  // namespace zv
