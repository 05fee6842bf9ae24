// Three-way merges of snapshot trees in the shadow repository: the change between two snapshots
// carried onto the current workspace or onto a third snapshot.
#include "domains/snapshot_domain.hpp"
#include "shadow_git/merge.hpp"
#include "shadow_git/portable_change_set.hpp"
#include "shadow_git/snapshot_manager.hpp"

namespace zv {

Result<MergeOutcome> SnapshotDomain::merge_snapshot(const std::string& snapshot_id,
                                                    const MergeStrategy& strategy,
                                                    MergeWrite write) const {
  const ShadowRepository& repo = snapshot_manager_->repo();
  // Every lookup comes before the first object is written, so an unknown id changes nothing.
  const std::string snapshot = ZV_TRY(get_tree_hash_for_snapshot(snapshot_id));

  if (const auto* onto_workspace = std::get_if<MergeToCurrentCode>(&strategy)) {
    const std::string base = ZV_TRY(get_tree_hash_for_snapshot(onto_workspace->base_snapshot_id));
    const std::string workspace = ZV_TRY(snapshot_manager_->create_snapshot());
    const PortableChangeset change = ZV_TRY(generate_portable_changeset(repo, base, snapshot));
    MergeOutcome out{ZV_TRY(merge_trees_three_way(repo, base, workspace, change)), false};
    if (out.merge.clean && write == MergeWrite::Apply) {
      ZV_TRY(snapshot_manager_->restore_snapshot(out.merge.tree));
      out.applied_to_workspace = true;
    }
    return out;
  }

  const auto& with_base = std::get<MergeWithBaseSnapshot>(strategy);
  const std::string base = ZV_TRY(get_tree_hash_for_snapshot(with_base.base_snapshot_id));
  const std::string other = ZV_TRY(get_tree_hash_for_snapshot(with_base.other_snapshot_id));
  const PortableChangeset change = ZV_TRY(generate_portable_changeset(repo, base, other));
  // Only a merge onto the current workspace is ever written into it.
  return MergeOutcome{ZV_TRY(merge_trees_three_way(repo, base, snapshot, change)), false};
}

}  // namespace zv
