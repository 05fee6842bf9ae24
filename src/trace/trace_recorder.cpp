/*
 * Maps each agent run to the id of its open trace and passes the database work to TraceStore
 * through AsyncDb. start_trace adds the entry, record looks it up and complete_trace removes it,
 * so a record that comes before the start or after completion is dropped and reported as success.
 * The mutex guards only the map.
 */
#include "trace/trace_recorder.hpp"

#include "storage/sqlite.hpp"
#include "trace/trace_store.hpp"

namespace zv {

TraceRecorder::TraceRecorder(std::shared_ptr<AsyncDb> db, std::string environment_id)
    : db_(std::move(db)), environment_id_(std::move(environment_id)) {}

Result<std::string> TraceRecorder::start_trace(const std::string& execution_id,
                                               const std::string& thread_id) {
  std::string trace_id = ZV_TRY(
      db_->call([execution_id, thread_id, environment_id = environment_id_](db::Connection& conn) {
        return TraceStore::start_execution_trace(conn, execution_id, thread_id, environment_id);
      }));
  // Reached only when the insert succeeded, so the map never receives the id of a trace that was
  // not written.
  remember(execution_id, trace_id);
  return trace_id;
}

VoidResult TraceRecorder::record(const std::string& execution_id, TraceRecord record) {
  std::optional<std::string> trace_id = lookup(execution_id);
  if (!trace_id) return {};
  return db_->call(
      [trace_id = std::move(*trace_id), record = std::move(record)](db::Connection& conn) {
        return TraceStore::store_trace_record(conn, trace_id, record);
      });
}

VoidResult TraceRecorder::complete_trace(const std::string& execution_id) {
  // Forgotten before the database work, so a failed completion leaves the run untraced.
  std::optional<std::string> trace_id = forget(execution_id);
  if (!trace_id) return {};
  return db_->call([trace_id = std::move(*trace_id)](db::Connection& conn) {
    return TraceStore::complete_execution_trace(conn, trace_id);
  });
}

void TraceRecorder::remember(const std::string& execution_id, std::string trace_id) {
  std::lock_guard lock(mutex_);
  // A plain insert would keep the old id. If a run has trace A and is started again as B, its
  // later records go to B.
  active_traces_.insert_or_assign(execution_id, std::move(trace_id));
}

std::optional<std::string> TraceRecorder::lookup(const std::string& execution_id) const {
  std::lock_guard lock(mutex_);
  const auto it = active_traces_.find(execution_id);
  if (it == active_traces_.end()) return std::nullopt;
  // Returns a copy, since another thread may erase the entry as soon as the lock is released.
  return it->second;
}

std::optional<std::string> TraceRecorder::forget(const std::string& execution_id) {
  std::lock_guard lock(mutex_);
  const auto it = active_traces_.find(execution_id);
  if (it == active_traces_.end()) return std::nullopt;
  // The id is moved out before erase destroys the entry. Finding and erasing under one lock means
  // that of two simultaneous completions only one gets the id.
  std::string trace_id = std::move(it->second);
  active_traces_.erase(it);
  return trace_id;
}

}  // namespace zv
