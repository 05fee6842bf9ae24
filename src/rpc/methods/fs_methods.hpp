// Method group of the file methods. Placeholder: every operation answers "not implemented"
// until the group's own services land.
#pragma once

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

class FsMethods {
 public:
  FsMethods() = default;

  Result<Json> read(Json params) const;
  Result<Json> write(Json params) const;
  Result<Json> apply_patch(Json params) const;
  Result<Json> mkdir(Json params) const;
  Result<Json> remove(Json params) const;
  Result<Json> exists(Json params) const;
  Result<Json> list_dir(Json params) const;
};

}  // namespace zv
