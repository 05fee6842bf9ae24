// Method group of the execution queue and mutation slot methods. Placeholder: every operation
// answers "not implemented" until the group's own services land.
#pragma once

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

class QueueMethods {
 public:
  QueueMethods() = default;

  Result<Json> get_status(Json params) const;
  Result<Json> cancel_task(Json params) const;
  Result<Json> force_release(Json params) const;
};

}  // namespace zv
