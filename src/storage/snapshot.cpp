/*
 * Fills in a new snapshot value in memory, taking the tree hash as given, without touching the
 * database.
 */
#include "storage/snapshot.hpp"

#include "util/uuid.hpp"

namespace zv {

Snapshot Snapshot::make(std::string tree_hash) {
  return Snapshot{
      .id = new_uuid_v4(),
      .tree_hash = std::move(tree_hash),
      .created_at = utc_now(),
      .agent_run_id = std::nullopt,
      .description = std::nullopt,
  };
}

}  // namespace zv
