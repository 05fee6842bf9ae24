#include "shadow_git/walk_pool.hpp"

#include <algorithm>

namespace zv {
namespace {

// Tasks waiting beyond this many run on the submitting thread, which bounds the folders held
// open at once (a task per folder) well below any descriptor limit.
constexpr std::size_t kMaxQueued = 256;
// More threads than this only queue up behind the same disk and directory locks.
constexpr std::size_t kMaxThreads = 8;

}  // namespace

WalkPool::WalkPool(std::size_t threads, std::function<void()> on_idle,
                   std::function<void()> on_failure)
    : max_workers_(std::max<std::size_t>(threads, 1)),
      on_idle_(std::move(on_idle)),
      on_failure_(std::move(on_failure)) {
  workers_.reserve(max_workers_);
}

WalkPool::~WalkPool() {
  wait_idle();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  workers_.clear();  // joins
}

std::size_t WalkPool::default_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
}

void WalkPool::submit(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() < kMaxQueued) {
      queue_.push_back(std::move(task));  // counted only once it is queued: this may throw
      ++unfinished_;
      // Starting a thread costs more than listing a small folder: one starts only when no
      // worker is free to take the task.
      if (idle_workers_ < queue_.size() && workers_.size() < max_workers_) {
        workers_.emplace_back([this] { work(); });
      } else {
        wake_.notify_one();
      }
      return;
    }
    ++unfinished_;
  }
  run(task);
}

void WalkPool::wait() {
  wait_idle();
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    failure = failure_;
  }
  if (failure) std::rethrow_exception(failure);
}

void WalkPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return unfinished_ == 0; });
}

void WalkPool::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      ++idle_workers_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_workers_;
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run(task);
  }
}

void WalkPool::run(Task& task) {
  try {
    task();
  } catch (...) {
    // An exception leaving a worker would end the process; out of memory on one file of a
    // large workspace must fail that walk alone.
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      if (!failure_) {
        failure_ = std::current_exception();
        first = true;
      }
    }
    if (first && on_failure_) on_failure_();
  }
  finish_one();
}

void WalkPool::finish_one() {
  bool now_idle = false;
  {
    std::lock_guard lock(mutex_);
    now_idle = --unfinished_ == 0;
  }
  if (!now_idle) return;
  if (on_idle_) on_idle_();
  std::lock_guard lock(mutex_);  // a waiter checks under the lock, so none misses this
  idle_.notify_all();
}

}  // namespace zv
