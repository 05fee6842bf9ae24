// Reads and writes `objectives` rows. Lists are whole (callers page); there is no update.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage/db.hpp"
#include "storage/zevirodev_records.hpp"

namespace zv {

struct ObjectiveRepo {
  static Result<void> insert(db::Connection conn, const Objective& objective);
  static Result<std::optional<Objective>> get(db::Connection conn, std::string_view id);
  // The objectives of these ids that exist, in the order of `ids`. A row that does not read
  // fails the call, as it fails `get`.
  static Result<std::vector<Objective>> get_many(db::Connection conn,
                                                 const std::vector<std::string>& ids);
  // Every objective, newest first.
  static Result<std::vector<Objective>> list(db::Connection conn);
};

}  // namespace zv
