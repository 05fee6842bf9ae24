// Writes the provenance rows of imported snapshots (`snapshot_imports`) and imported snapshot
// bundles (`snapshot_bundle_imports`); the latter are never read back.
#pragma once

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
};

struct SnapshotBundleImportRepo {
  static Result<void> insert(db::Connection conn, const SnapshotBundleImport& import);
};

}  // namespace zv
