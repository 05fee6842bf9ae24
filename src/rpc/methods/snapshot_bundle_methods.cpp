// The snapshot methods that move snapshots as bundles and commit them onto threads.
#include "domains/snapshot_domain.hpp"
#include "rpc/methods/snapshot_bundle_params.hpp"
#include "rpc/methods/snapshot_methods.hpp"

namespace zv {

Result<Json> SnapshotMethods::export_snapshot_bundle(Json params) const {
  const auto p = ZV_TRY(read_record<ExportBundleParams>(params));
  // Leaving out incremental means false, the same default as in export_unified_bundle.
  const ExportBundleResult result = ZV_TRY(domain_->export_snapshot_bundle(
      p.snapshot_id, p.incremental.value_or(false), p.base_snapshot_id));
  return record_to_json(result);
}

Result<Json> SnapshotMethods::add_snapshot_bundle(Json params) const {
  const auto p = ZV_TRY(read_record<AddBundleParams>(params));
  const AddBundleResult result = ZV_TRY(domain_->add_snapshot_bundle(p.bundle_path));
  // This answer has its own conversion function, unlike the other two methods here, so a change to
  // the result record may need a change there too.
  return add_bundle_result_json(result);
}

Result<Json> SnapshotMethods::add_commit(Json params) const {
  const auto p = ZV_TRY(read_record<AddCommitParams>(params));
  // Committing to the main repo must be asked for with an explicit true; an absent flag becomes
  // false.
  const AddCommitResult result = ZV_TRY(domain_->add_commit(
      p.thread_id, p.message, p.snapshot_ids, p.notes, p.commit_to_main_repo.value_or(false)));
  return record_to_json(result);
}

}  // namespace zv
