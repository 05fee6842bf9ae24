#include "trace/trace_recorder.hpp"

namespace zv {

TraceRecorder::TraceRecorder(std::shared_ptr<AsyncDb> db, std::string environment_id)
    : db_(std::move(db)), environment_id_(std::move(environment_id)) {}

VoidResult TraceRecorder::record(const std::string& execution_id, TraceRecord /*record*/) {
  std::lock_guard lock(mutex_);
  if (!active_traces_.contains(execution_id)) return {};
  // Storing records under an open trace arrives with the trace store.
  return {};
}

}  // namespace zv
