// A small pool of threads for walks over the workspace's folders: one folder is one task, run on
// whichever thread is free, and a task may queue more (its sub-folders). Each queued task may hold
// an open folder, so past a bound a task runs at once on the thread that submits it instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zv {

class WalkPool {
 public:
  using Task = std::move_only_function<void()>;

  // Up to `threads` workers (at least one), each started when a task finds no idle worker;
  // `on_idle` runs on the thread that finishes the last task whenever no task is queued or
  // running any more.
  explicit WalkPool(std::size_t threads, std::function<void()> on_idle = {});
  // Waits for every task, then stops the workers.
  ~WalkPool();
  WalkPool(const WalkPool&) = delete;
  WalkPool& operator=(const WalkPool&) = delete;

  // Queues `task`, or runs it here when the queue is full.
  void submit(Task task);
  // Blocks until no task is queued or running.
  void wait();

  // The number of workers for a walk on this machine.
  static std::size_t default_threads();

 private:
  void work();
  void finish_one();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Task> queue_;
  std::size_t unfinished_ = 0;  // queued, running, or running inline
  std::size_t max_workers_;
  std::size_t idle_workers_ = 0;
  bool stopping_ = false;
  std::function<void()> on_idle_;
  std::vector<std::jthread> workers_;
};

}  // namespace zv
