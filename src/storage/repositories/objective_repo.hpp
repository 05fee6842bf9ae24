// Reads and writes `objectives` rows. Lists are whole (callers page); there is no update.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage/db.hpp"
#include "storage/zevirodev_records.hpp"

namespace zv {

struct ObjectiveRepo {
  static Result<void> insert(db::Connection conn, const Objective& objective);
  static Result<std::optional<Objective>> get(db::Connection conn, std::string_view id);
  // Every objective, newest first.
  static Result<std::vector<Objective>> list(db::Connection conn);
};

}  // namespace zv
