// The snapshot archive and unified bundle methods of the snapshot group: createSnapshotArchive,
// importSnapshotArchive, exportUnifiedBundle and importUnifiedBundle.
#include "domains/snapshot_domain.hpp"
#include "rpc/methods/snapshot_archive_params.hpp"
#include "rpc/methods/snapshot_methods.hpp"

namespace zv {

Result<Json> SnapshotMethods::create_snapshot_archive(Json params) const {
  const auto p = ZV_TRY(read_record<SnapshotIdParam>(params));
  // The inner ZV_TRY unwraps the domain's result first, so a failure there is returned as it is
  // and only a finished record is turned into JSON.
  return record_to_json(ZV_TRY(domain_->create_snapshot_archive(p.snapshot_id)));
}

Result<Json> SnapshotMethods::import_snapshot_archive(Json params) const {
  const auto p = ZV_TRY(read_record<ImportArchiveParams>(params));
  // The two remote ids are passed on as optionals; no default is filled in here when they are
  // absent.
  return record_to_json(ZV_TRY(domain_->import_snapshot_archive(
      p.archive_path, p.thread_id, p.remote_snapshot_ref_id, p.remote_environment_id)));
}

Result<Json> SnapshotMethods::export_unified_bundle(Json params) const {
  const auto p = ZV_TRY(read_record<ExportUnifiedBundleParams>(params));
  // An absent incremental counts as false, and base_snapshot_id is handed on whatever incremental
  // says.
  return record_to_json(ZV_TRY(domain_->export_unified_bundle(
      p.snapshot_id, p.incremental.value_or(false), p.base_snapshot_id)));
}

Result<Json> SnapshotMethods::import_unified_bundle(Json params) const {
  const auto p = ZV_TRY(read_record<ImportUnifiedBundleParams>(params));
  // Only the path of the bundle is in the params, so the content does not travel through the
  // request.
  return record_to_json(ZV_TRY(domain_->import_unified_bundle(p.bundle_path)));
}

}  // namespace zv
