// Reads and writes `change_sets` rows: one changed file inside a mutation window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage/db.hpp"
#include "storage/mutation_records.hpp"

namespace zv {

struct ChangeSetRepo {
  static Result<void> insert(db::Connection conn, const ChangeSet& change);
  // The window's change sets, oldest first.
  static Result<std::vector<ChangeSet>> list_by_window(db::Connection conn,
                                                       std::string_view mutation_window_id);
  // The change sets of all the windows, window by window in the order given, each window's as
  // `list_by_window`.
  static Result<std::vector<ChangeSet>> list_by_windows(
      db::Connection conn, const std::vector<std::string>& mutation_window_ids);
};

}  // namespace zv
