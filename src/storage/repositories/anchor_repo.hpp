// Reads environments. Unlike every other reader, an unreadable stored time here becomes the
// time of reading instead of failing the row.
#pragma once

#include <optional>
#include <string_view>

#include "error.hpp"
#include "storage/db.hpp"
#include "storage/environment_records.hpp"

namespace zv {

struct AnchorRepo {
  static Result<std::optional<Environment>> get_environment(db::Connection conn,
                                                            std::string_view id);
  // Maps "id, name, mode, parent_environment_id, created_at, updated_at, status, metadata".
  // Times are read leniently (a blank for the "T", "UTC" for the offset; an offset is needed);
  // one that still does not read is replaced by its own reading of the clock.
  static Result<Environment> row_to_environment(const db::Row& row);
};

}  // namespace zv
