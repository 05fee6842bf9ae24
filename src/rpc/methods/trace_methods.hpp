// Method group of the execution trace methods. Placeholder: every operation answers "not
// implemented" until the group's own services land.
#pragma once

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

class TraceMethods {
 public:
  TraceMethods() = default;

  Result<Json> ingest_trace(Json params) const;
  Result<Json> get_file_trace(Json params) const;
  Result<Json> get_thread_trace(Json params) const;
  Result<Json> get_recent_traces(Json params) const;
  Result<Json> get_execution_trace(Json params) const;
  Result<Json> get_pending_ingestions(Json params) const;
};

}  // namespace zv
