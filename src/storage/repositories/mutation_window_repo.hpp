// Reads and writes `mutation_windows` rows. A window is inserted open and completed once its
// changes are done; `environment_id` is never written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage/db.hpp"
#include "storage/mutation_records.hpp"

namespace zv {

struct MutationWindowRepo {
  static Result<void> insert(db::Connection conn, const MutationWindow& window);
  static Result<std::optional<MutationWindow>> get(db::Connection conn, std::string_view id);
  // The agent run's windows, earliest start first.
  static Result<std::vector<MutationWindow>> list_by_run(db::Connection conn,
                                                         std::string_view agent_run_id);
  // The windows of all the runs, run by run in the order given, each run's as `list_by_run`.
  static Result<std::vector<MutationWindow>> list_by_runs(
      db::Connection conn, const std::vector<std::string>& agent_run_ids);
  // Sets snapshot_after, the confidence word and ended_at = now, without reading the row
  // first: a second call overwrites the first, an unknown id changes nothing.
  static Result<void> complete(db::Connection conn, std::string_view id,
                               std::string_view snapshot_after, ConfidenceLevel confidence);
};

}  // namespace zv
