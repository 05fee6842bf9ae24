#include "rpc/methods/snapshot_methods.hpp"

#include "domains/snapshot_domain.hpp"

namespace zv {

namespace {
Result<Json> not_implemented() { return fail(ZevirodevError::InvalidOperation("not implemented")); }
}  // namespace

SnapshotMethods::SnapshotMethods(std::shared_ptr<const SnapshotDomain> domain)
    : domain_(std::move(domain)) {}

Result<Json> SnapshotMethods::create_snapshot(Json params) const {
  const auto p = ZV_TRY(read_record<CreateSnapshotParams>(params));
  const CreateSnapshotResult result =
      ZV_TRY(domain_->create_snapshot(p.agent_run_id, p.thread_id, p.description, p.tags));
  return record_to_json(result);
}

Result<Json> SnapshotMethods::delete_snapshot(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::prune_snapshots(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::checkout_snapshot(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::merge_snapshot(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::check_snapshot_conflicts(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::browse_snapshot(Json) const { return not_implemented(); }
Result<Json> SnapshotMethods::check_snapshot_recovery(Json) const { return not_implemented(); }

}  // namespace zv
