// The snapshot archive methods of the snapshot group: createSnapshotArchive and
// importSnapshotArchive.
#include "domains/snapshot_domain.hpp"
#include "rpc/methods/snapshot_archive_params.hpp"
#include "rpc/methods/snapshot_methods.hpp"

namespace zv {

Result<Json> SnapshotMethods::create_snapshot_archive(Json params) const {
  const auto p = ZV_TRY(read_record<SnapshotIdParam>(params));
  return record_to_json(ZV_TRY(domain_->create_snapshot_archive(p.snapshot_id)));
}

Result<Json> SnapshotMethods::import_snapshot_archive(Json params) const {
  const auto p = ZV_TRY(read_record<ImportArchiveParams>(params));
  return record_to_json(ZV_TRY(domain_->import_snapshot_archive(
      p.archive_path, p.thread_id, p.remote_snapshot_ref_id, p.remote_environment_id)));
}

}  // namespace zv
