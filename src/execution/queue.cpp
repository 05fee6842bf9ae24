/*
 * Keeps pending tasks in a heap ordered by type rank and then by age, and running tasks in a plain
 * list. Each container has its own mutex, and readers get copies, so nothing handed out refers to
 * guarded data.
 */
#include "execution/queue.hpp"

#include "util/uuid.hpp"

namespace zv {

std::string_view task_type_word(TaskType type) {
  switch (type) {
    case TaskType::FsDirect:
      return "fs_direct";
    case TaskType::SimpleCommand:
      return "simple_command";
    case TaskType::LongRunning:
      return "long_running";
  }
  return "simple_command";
}

QueueTask QueueTask::make(TaskType task_type, ExecutionContext context) {
  QueueTask task;
  task.id = new_uuid_v4();
  task.task_type = task_type;
  task.context = std::move(context);
  task.created_at = utc_now();
  return task;
}

// True when `a` must wait behind `b`. A SimpleCommand made at 10:05 precedes a LongRunning made at
// 10:00, because rank is compared before time; within one rank the older task comes first. Equal
// rank and time give false both ways, which leaves their order unspecified.
bool ExecutionQueue::ComesLater::operator()(const QueueTask& a, const QueueTask& b) const {
  if (a.task_type != b.task_type) {
    return static_cast<int>(a.task_type) > static_cast<int>(b.task_type);
  }
  return a.created_at > b.created_at;
}

std::string ExecutionQueue::enqueue(QueueTask task) {
  // Copied first, since the task is moved into the heap before the id is returned.
  std::string id = task.id;
  std::lock_guard lock(pending_mutex_);
  pending_.push(std::move(task));
  return id;
}

// A priority_queue cannot remove from its middle, so the heap is drained into a new one without
// the matches. The lock is held throughout, so no other caller sees it half empty.
bool ExecutionQueue::cancel(const std::string& task_id) {
  std::lock_guard lock(pending_mutex_);
  decltype(pending_) kept;
  bool removed = false;
  while (!pending_.empty()) {
    // top() is const; the task is copied out before pop() discards it.
    QueueTask task = pending_.top();
    pending_.pop();
    if (task.id == task_id) {
      removed = true;
    } else {
      kept.push(std::move(task));
    }
  }
  pending_ = std::move(kept);
  return removed;
}

QueueCounts ExecutionQueue::status() const {
  QueueCounts counts;
  {
    std::lock_guard lock(pending_mutex_);
    counts.pending = pending_.size();
  }
  // The two locks are taken one after the other, never together, so the counts may belong to
  // slightly different moments.
  std::lock_guard lock(running_mutex_);
  counts.running = running_.size();
  return counts;
}

std::vector<QueueTask> ExecutionQueue::get_running() const {
  std::lock_guard lock(running_mutex_);
  return running_;
}

std::optional<QueueTask> ExecutionQueue::peek_pending() const {
  std::lock_guard lock(pending_mutex_);
  if (pending_.empty()) return std::nullopt;
  return pending_.top();
}

namespace queue {

std::shared_ptr<ExecutionQueue> create_shared_queue() { return std::make_shared<ExecutionQueue>(); }

}  // namespace queue

}  // namespace zv
