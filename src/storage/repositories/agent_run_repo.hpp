// Reads and writes `agent_runs` rows. There is no lookup by id; completing a run changes only
// its status and end time.
#pragma once

#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage/db.hpp"
#include "storage/zevirodev_records.hpp"

namespace zv {

struct AgentRunRepo {
  static Result<void> insert(db::Connection conn, const AgentRun& run);
  // Every run, latest start first.
  static Result<std::vector<AgentRun>> list(db::Connection conn);
  // The thread's runs, earliest start first.
  static Result<std::vector<AgentRun>> list_by_thread(db::Connection conn,
                                                      std::string_view thread_id);
  // Stores `status` and ended_at = now; an unknown id changes nothing.
  static Result<void> complete(db::Connection conn, std::string_view id, ZevirodevStatus status);
};

}  // namespace zv
