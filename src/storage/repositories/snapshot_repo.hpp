// Reads and writes `snapshots` rows through the record's five columns; the other columns are
// the snapshot engine's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage/db.hpp"
#include "storage/snapshot.hpp"

namespace zv {

struct SnapshotRepo {
  static Result<std::optional<Snapshot>> get(db::Connection conn, std::string_view id);
  // The row with the greatest created_at text among those with the hash.
  static Result<std::optional<Snapshot>> get_by_hash(db::Connection conn,
                                                     std::string_view tree_hash);
  // The agent run's snapshots, oldest first.
  static Result<std::vector<Snapshot>> list_by_run(db::Connection conn,
                                                   std::string_view agent_run_id);
  // The snapshots of all the runs, run by run in the order given, each run's as `list_by_run`.
  static Result<std::vector<Snapshot>> list_by_runs(db::Connection conn,
                                                    const std::vector<std::string>& agent_run_ids);
  // Newest first; limit defaults to 100 (a negative limit means no limit), offset to 0.
  static Result<std::vector<Snapshot>> get_timeline(db::Connection conn,
                                                    std::optional<std::int64_t> limit,
                                                    std::optional<std::int64_t> offset);
  static Result<void> insert(db::Connection conn, const Snapshot& snapshot);
};

}  // namespace zv
