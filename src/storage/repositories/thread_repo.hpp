// Reads and writes `threads` rows. Lists are whole (callers page); there is no update.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage/db.hpp"
#include "storage/zevirodev_records.hpp"

namespace zv {

struct ThreadRepo {
  static Result<void> insert(db::Connection conn, const Thread& thread);
  static Result<std::optional<Thread>> get(db::Connection conn, std::string_view id);
  // The threads of these ids that exist, in the order of `ids`. A row that does not read fails
  // the call, as it fails `get`.
  static Result<std::vector<Thread>> get_many(db::Connection conn,
                                              const std::vector<std::string>& ids);
  // Every thread, newest first.
  static Result<std::vector<Thread>> list(db::Connection conn);
  // The objective's threads, oldest first.
  static Result<std::vector<Thread>> list_by_objective(db::Connection conn,
                                                       std::string_view objective_id);
};

}  // namespace zv
