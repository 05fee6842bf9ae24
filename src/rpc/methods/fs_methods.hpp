// Method group of the seven file methods: each reads its params record, calls the file
// operations and answers with a JSON object (keys in byte order).
#pragma once

#include <memory>

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

class FsOperations;

class FsMethods {
 public:
  explicit FsMethods(std::shared_ptr<FsOperations> operations);

  Result<Json> read(Json params) const;
  Result<Json> write(Json params) const;
  Result<Json> apply_patch(Json params) const;
  Result<Json> mkdir(Json params) const;
  Result<Json> remove(Json params) const;  // fs_delete
  Result<Json> exists(Json params) const;
  Result<Json> list_dir(Json params) const;

 private:
  std::shared_ptr<FsOperations> operations_;
};

}  // namespace zv
