// Method group of the timeline methods. Placeholder: every operation answers "not implemented"
// until the group's own services land.
#pragma once

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

class TimelineMethods {
 public:
  TimelineMethods() = default;

  Result<Json> get_snapshot(Json params) const;
  Result<Json> get_timeline(Json params) const;
  Result<Json> diff_snapshots(Json params) const;
  Result<Json> restore_snapshot(Json params) const;
  Result<Json> get_file_at_snapshot(Json params) const;
};

}  // namespace zv
