// The timeline methods: read recorded snapshots ("get_snapshot", "get_timeline"), compare and
// read their trees ("diff_snapshots", "get_file_at_snapshot") and bring the workspace back to one
// ("restore_snapshot"). They write no row or reference, take no mutation slot and record no trace.
#pragma once

#include <memory>

#include "error.hpp"
#include "json/json.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "storage/sqlite.hpp"

namespace zv {

class TimelineMethods {
 public:
  TimelineMethods(std::shared_ptr<const SnapshotManager> snapshot_manager,
                  std::shared_ptr<AsyncDb> db)
      : snapshot_manager_(std::move(snapshot_manager)), db_(std::move(db)) {}

  Result<Json> get_snapshot(Json params) const;
  Result<Json> get_timeline(Json params) const;
  Result<Json> diff_snapshots(Json params) const;
  Result<Json> restore_snapshot(Json params) const;
  Result<Json> get_file_at_snapshot(Json params) const;

 private:
  // The tree of one side of a diff: the hash when given, else the tree of the snapshot row.
  Result<std::string> resolve_side(const std::optional<std::string>& hash,
                                   const std::optional<std::string>& snapshot_id,
                                   const char* missing_text) const;

  std::shared_ptr<const SnapshotManager> snapshot_manager_;
  std::shared_ptr<AsyncDb> db_;
};

}  // namespace zv
