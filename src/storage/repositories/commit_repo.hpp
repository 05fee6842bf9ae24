// Writes `commits` rows: one commit on a thread's chain in the shadow repository.
#pragma once

#include "error.hpp"
#include "storage/commit_records.hpp"
#include "storage/db.hpp"

namespace zv {

struct CommitRepo {
  // Fails when the commit hash is already stored (the column is unique).
  static Result<void> insert(db::Connection conn, const CommitRecord& commit);
};

}  // namespace zv
