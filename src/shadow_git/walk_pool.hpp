// A small pool of threads for walks over the workspace's folders: one folder is one task, run on
// whichever thread is free, and a task may queue more (its sub-folders, its large files). Each
// queued task may hold an open folder or file, so past a bound a task runs at once on the thread
// that submits it instead. An exception never leaves a task: the first one is kept and handed to
// the pool's owner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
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
  // running any more; `on_failure` runs once, on the thread of the first task that throws, so
  // that the work still queued can be called off.
  explicit WalkPool(std::size_t threads, std::function<void()> on_idle = {},
                    std::function<void()> on_failure = {});
  // Waits for every task, then stops the workers; a kept exception is dropped.
  ~WalkPool();
  WalkPool(const WalkPool&) = delete;
  WalkPool& operator=(const WalkPool&) = delete;

  // Queues `task`, or runs it here when the queue is full.
  void submit(Task task);
  // Blocks until no task is queued or running, then rethrows the first exception a task threw,
  // on this thread: the caller's own handling turns it into its request's error.
  void wait();

  // The number of workers for a walk on this machine.
  static std::size_t default_threads();

 private:
  void work();
  // Runs one task, keeping what it throws, and counts it finished.
  void run(Task& task);
  void finish_one();
  void wait_idle();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Task> queue_;
  std::size_t unfinished_ = 0;  // queued, running, or running inline
  std::size_t max_workers_;
  std::size_t idle_workers_ = 0;
  bool stopping_ = false;
  std::function<void()> on_idle_;
  std::function<void()> on_failure_;
  std::exception_ptr failure_;  // the first exception of a task, under mutex_
  std::vector<std::jthread> workers_;
};

}  // namespace zv
