// The in-memory record of the commands started through execute_command: a priority queue of
// pending tasks and a list of running tasks. Nothing takes tasks out of the pending queue but
// cancel, and nothing moves a task to the running list; the queue is never persisted.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "storage/zevirodev_records.hpp"
#include "util/time.hpp"

namespace zv {

// Ordered by rank: a lower rank comes first.
enum class TaskType { FsDirect = 0, SimpleCommand = 1, LongRunning = 2 };

// "fs_direct", "simple_command" or "long_running".
std::string_view task_type_word(TaskType type);

struct QueueTask {
  std::string id;
  TaskType task_type = TaskType::SimpleCommand;
  ExecutionContext context;
  std::optional<std::string> command;
  UtcTime created_at{};
  std::optional<UtcTime> started_at;

  // New id, created now, no command, not started.
  static QueueTask make(TaskType task_type, ExecutionContext context);
};

struct QueueCounts {
  std::size_t pending = 0;
  std::size_t running = 0;
};

class ExecutionQueue {
 public:
  // Returns the task's id.
  std::string enqueue(QueueTask task);
  // Removes every pending task with the id; true when any was removed. Running tasks are not
  // searched.
  bool cancel(const std::string& task_id);
  QueueCounts status() const;
  std::vector<QueueTask> get_running() const;
  // A copy of the task at the top of the pending queue (the first in task order).
  std::optional<QueueTask> peek_pending() const;

 private:
  // std::priority_queue keeps its largest element on top, so "larger" must mean "comes first".
  struct ComesLater {
    bool operator()(const QueueTask& a, const QueueTask& b) const;
  };

  mutable std::mutex pending_mutex_;
  std::priority_queue<QueueTask, std::vector<QueueTask>, ComesLater> pending_;
  mutable std::mutex running_mutex_;
  std::vector<QueueTask> running_;
};

namespace queue {

std::shared_ptr<ExecutionQueue> create_shared_queue();

}  // namespace queue

}  // namespace zv
