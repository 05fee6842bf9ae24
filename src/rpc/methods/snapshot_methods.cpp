#include "rpc/methods/snapshot_methods.hpp"

namespace zv {

namespace {
Result<Json> not_implemented() { return fail(ZevirodevError::InvalidOperation("not implemented")); }
}  // namespace

Result<Json> SnapshotMethods::create_snapshot(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::delete_snapshot(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::prune_snapshots(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::checkout_snapshot(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::merge_snapshot(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::check_snapshot_conflicts(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::browse_snapshot(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::check_snapshot_recovery(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::add_commit(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::export_snapshot_bundle(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::add_snapshot_bundle(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::export_unified_bundle(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::import_unified_bundle(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::create_snapshot_archive(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::import_snapshot_archive(Json) const { return not_implemented(); }

}  // namespace zv
