// Files the trace records of file operations and commands under the open execution trace of
// their agent run. Callers treat every result as advisory.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "error.hpp"
#include "trace/trace_record.hpp"

namespace zv {

class AsyncDb;

class TraceRecorder {
 public:
  TraceRecorder(std::shared_ptr<AsyncDb> db, std::string environment_id);

  // Stores the record under the open trace of `execution_id`; drops it when there is none.
  VoidResult record(const std::string& execution_id, TraceRecord record);

  const std::string& environment_id() const { return environment_id_; }

 private:
  std::shared_ptr<AsyncDb> db_;
  std::string environment_id_;
  std::mutex mutex_;
  std::map<std::string, std::string> active_traces_;  // agent run id -> trace id
};

}  // namespace zv
