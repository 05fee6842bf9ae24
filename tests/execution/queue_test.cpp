/*
 * Checks the order of the pending queue and how tasks are cancelled out of it. Tasks get a fixed
 * creation time, go in through enqueue, which returns their id, and are observed through
 * peek_pending and status. No task is started here, so the running side stays empty throughout.
 */
#include "execution/queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zv {
namespace {

QueueTask task_of(TaskType type, long long at_ns) {
  QueueTask task = QueueTask::make(type, ExecutionContext{"run-1", std::nullopt});
  // Replaces the time set by make, so the order under test depends on the given nanoseconds and
  // not on the clock.
  task.created_at = UtcTime(std::chrono::nanoseconds(at_ns));
  return task;
}

TEST(TaskType, WordsFollowTheRank) {
  EXPECT_EQ(task_type_word(TaskType::FsDirect), "fs_direct");
  EXPECT_EQ(task_type_word(TaskType::SimpleCommand), "simple_command");
  EXPECT_EQ(task_type_word(TaskType::LongRunning), "long_running");
}

TEST(QueueTask, MakeGivesAFreshUnstartedTask) {
  QueueTask a = QueueTask::make(TaskType::SimpleCommand, ExecutionContext{"r", std::nullopt});
  QueueTask b = QueueTask::make(TaskType::SimpleCommand, ExecutionContext{"r", std::nullopt});
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.context.agent_run_id, "r");
  EXPECT_FALSE(a.command.has_value());
  EXPECT_FALSE(a.started_at.has_value());
}

// The top of the pending queue is the lowest rank, then the earliest creation, to the nanosecond.
TEST(ExecutionQueue, TopIsFirstByRankThenByCreation) {
  struct Case {
    std::string name;
    std::vector<std::pair<TaskType, long long>> tasks;  // enqueued in this order
    std::size_t expected_top;                           // index into tasks
  };
  // Rank is compared before time: in the last case fs_direct, created at 9, comes ahead of a
  // simple command created at 1 and a long-running one created at 0. Time decides between equal
  // ranks.
  const std::vector<Case> cases = {
      {"simple beats long-running created earlier",
       {{TaskType::LongRunning, 1}, {TaskType::SimpleCommand, 2}},
       1},
      {"simple beats long-running created later",
       {{TaskType::SimpleCommand, 2}, {TaskType::LongRunning, 1}},
       0},
      {"same type: earlier first", {{TaskType::SimpleCommand, 5}, {TaskType::SimpleCommand, 4}}, 1},
      {"one nanosecond apart", {{TaskType::LongRunning, 1001}, {TaskType::LongRunning, 1000}}, 1},
      {"fs_direct beats all",
       {{TaskType::SimpleCommand, 1}, {TaskType::FsDirect, 9}, {TaskType::LongRunning, 0}},
       1},
  };
  for (const auto& c : cases) {
    ExecutionQueue queue;
    std::vector<std::string> ids;
    for (const auto& [type, at] : c.tasks) ids.push_back(queue.enqueue(task_of(type, at)));
    auto top = queue.peek_pending();
    ASSERT_TRUE(top.has_value()) << c.name;
    EXPECT_EQ(top->id, ids[c.expected_top]) << c.name;
  }
}

TEST(ExecutionQueue, CancelRemovesOnlyTheGivenPendingTask) {
  ExecutionQueue queue;
  std::string first = queue.enqueue(task_of(TaskType::SimpleCommand, 1));
  std::string second = queue.enqueue(task_of(TaskType::SimpleCommand, 2));
  // Created earliest, at 0, but of the highest rank number, so it reaches the top only after both
  // simple commands are cancelled.
  std::string third = queue.enqueue(task_of(TaskType::LongRunning, 0));
  EXPECT_EQ(queue.status().pending, 3u);

  EXPECT_TRUE(queue.cancel(first));
  EXPECT_EQ(queue.status().pending, 2u);
  EXPECT_FALSE(queue.cancel(first));
  EXPECT_FALSE(queue.cancel("unknown"));
  EXPECT_EQ(queue.status().pending, 2u);
  // The rebuilt heap keeps its order.
  EXPECT_EQ(queue.peek_pending()->id, second);
  EXPECT_TRUE(queue.cancel(second));
  EXPECT_EQ(queue.peek_pending()->id, third);
  EXPECT_EQ(queue.status().running, 0u);
  EXPECT_TRUE(queue.get_running().empty());
}

TEST(ExecutionQueue, CancelDiscardsEveryTaskSharingTheId) {
  ExecutionQueue queue;
  QueueTask task = task_of(TaskType::SimpleCommand, 1);
  // The queue does not reject a repeated id: three entries are pending after these calls, and one
  // cancel removes both copies, leaving the unrelated task.
  queue.enqueue(task);
  queue.enqueue(task);
  queue.enqueue(task_of(TaskType::SimpleCommand, 2));
  EXPECT_TRUE(queue.cancel(task.id));
  EXPECT_EQ(queue.status().pending, 1u);
}

}  // namespace
}  // namespace zv
