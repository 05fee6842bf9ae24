// The snapshot methods that delete, prune, check out, merge, browse and check snapshots. Each
// reads its params record first and its tagged choice (strategy or command) second; both
// failures come before anything is looked up or changed.
#include "domains/snapshot_domain.hpp"
#include "json/tagged_choice.hpp"
#include "rpc/methods/snapshot_lifecycle_params.hpp"
#include "rpc/methods/snapshot_methods.hpp"

namespace zv {
namespace {

Json conflicts_json(const MergeResult& merge) {
  Json out = Json::array();
  for (const auto& conflict : merge.conflicts) out.push_back(conflict_detail_json(conflict));
  return out;
}

}  // namespace

Result<Json> SnapshotMethods::delete_snapshot(Json params) const {
  const auto p = ZV_TRY(read_record<SnapshotIdParam>(params));
  ZV_TRY(domain_->delete_snapshot(p.snapshot_id));
  return record_to_json(DeleteResult{});
}

Result<Json> SnapshotMethods::prune_snapshots(Json params) const {
  // The one method of the group whose params may be left out: that means no filters. Params
  // that are there but do not read fail; they never fall back to pruning everything.
  const auto p =
      params.is_null() ? PruneSnapshotsParams{} : ZV_TRY(read_record<PruneSnapshotsParams>(params));
  return record_to_json(
      ZV_TRY(domain_->prune_snapshots(p.thread_id, p.max_age_hours, p.keep_count)));
}

Result<Json> SnapshotMethods::checkout_snapshot(Json params) const {
  const auto p = ZV_TRY(read_record<CheckoutSnapshotParams>(params));
  const auto strategy = ZV_TRY(read_tagged_choice<CheckoutStrategy>(p.strategy));
  return record_to_json(ZV_TRY(domain_->checkout_snapshot(p.snapshot_id, strategy)));
}

Result<Json> SnapshotMethods::merge_snapshot(Json params) const {
  const auto p = ZV_TRY(read_record<MergeSnapshotParams>(params));
  const auto strategy = ZV_TRY(read_tagged_choice<MergeStrategy>(p.strategy));
  const MergeOutcome out =
      ZV_TRY(domain_->merge_snapshot(p.snapshot_id, strategy, MergeWrite::Apply));
  return record_to_json(MergeSnapshotResult{out.merge.tree, out.merge.clean,
                                            conflicts_json(out.merge), out.applied_to_workspace});
}

Result<Json> SnapshotMethods::check_snapshot_conflicts(Json params) const {
  const auto p = ZV_TRY(read_record<CheckSnapshotConflictsParams>(params));
  const auto strategy = ZV_TRY(read_tagged_choice<MergeStrategy>(p.strategy));
  const MergeOutcome out =
      ZV_TRY(domain_->merge_snapshot(p.snapshot_id, strategy, MergeWrite::ReportOnly));
  return record_to_json(
      CheckConflictsResult{!out.merge.clean, conflicts_json(out.merge), out.merge.tree});
}

Result<Json> SnapshotMethods::browse_snapshot(Json params) const {
  const auto p = ZV_TRY(read_record<BrowseSnapshotParams>(params));
  const auto command = ZV_TRY(read_tagged_choice<BrowseCommand>(p.command));
  return browse_result_json(ZV_TRY(domain_->browse_snapshot(p.snapshot_id, command)));
}

Result<Json> SnapshotMethods::check_snapshot_recovery(Json params) const {
  const auto p = ZV_TRY(read_record<CheckRecoveryParams>(params));
  return record_to_json(ZV_TRY(domain_->check_snapshot_recovery(p.snapshot_id, p.thread_id)));
}

}  // namespace zv
