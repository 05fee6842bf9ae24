/*
 * Keeps the shared snapshot domain that the whole method group calls, and creates snapshots by
 * passing the params record's members to it and returning its result as JSON.
 */
#include "rpc/methods/snapshot_methods.hpp"

#include "domains/snapshot_domain.hpp"

namespace zv {

SnapshotMethods::SnapshotMethods(std::shared_ptr<const SnapshotDomain> domain)
    : domain_(std::move(domain)) {}

Result<Json> SnapshotMethods::create_snapshot(Json params) const {
  const auto p = ZV_TRY(read_record<CreateSnapshotParams>(params));
  const CreateSnapshotResult result =
      ZV_TRY(domain_->create_snapshot(p.agent_run_id, p.thread_id, p.description, p.tags));
  return record_to_json(result);
}

}  // namespace zv
