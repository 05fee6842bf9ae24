// Method group of the snapshot engine methods. Placeholder: every operation answers "not
// implemented" until the group's own services land.
#pragma once

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

class SnapshotMethods {
 public:
  SnapshotMethods() = default;

  Result<Json> create_snapshot(Json params) const;
  Result<Json> delete_snapshot(Json params) const;
  Result<Json> prune_snapshots(Json params) const;
  Result<Json> checkout_snapshot(Json params) const;
  Result<Json> merge_snapshot(Json params) const;
  Result<Json> check_snapshot_conflicts(Json params) const;
  Result<Json> browse_snapshot(Json params) const;
  Result<Json> check_snapshot_recovery(Json params) const;
  Result<Json> add_commit(Json params) const;
  Result<Json> export_snapshot_bundle(Json params) const;
  Result<Json> add_snapshot_bundle(Json params) const;
  Result<Json> export_unified_bundle(Json params) const;
  Result<Json> import_unified_bundle(Json params) const;
  Result<Json> create_snapshot_archive(Json params) const;
  Result<Json> import_snapshot_archive(Json params) const;
};

}  // namespace zv
