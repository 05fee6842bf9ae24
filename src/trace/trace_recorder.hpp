// Keeps one open execution trace per agent run it has started and files the trace records of
// file operations and commands under the open trace of their agent run. Callers treat every
// result as advisory: no failure here changes another operation's outcome.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.hpp"
#include "trace/trace_record.hpp"

namespace zv {

class AsyncDb;

class TraceRecorder {
 public:
  TraceRecorder(std::shared_ptr<AsyncDb> db, std::string environment_id);

  // Opens an execution trace for the agent run and remembers it (replacing an earlier one of the
  // same run); returns the new trace id. A failed start leaves the run untraced.
  Result<std::string> start_trace(const std::string& execution_id, const std::string& thread_id);

  // Stores the record under the open trace of `execution_id`; drops it when there is none.
  VoidResult record(const std::string& execution_id, TraceRecord record);

  // Forgets the run's open trace, then completes it; succeeds without work when there is none.
  VoidResult complete_trace(const std::string& execution_id);

  const std::string& environment_id() const { return environment_id_; }

 private:
  // Each takes the lock for one map operation only, never across a database call.
  void remember(const std::string& execution_id, std::string trace_id);
  std::optional<std::string> lookup(const std::string& execution_id) const;
  std::optional<std::string> forget(const std::string& execution_id);

  std::shared_ptr<AsyncDb> db_;
  std::string environment_id_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> active_traces_;  // agent run id -> execution trace id
};

}  // namespace zv
