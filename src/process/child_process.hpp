// The handle of one child process. The engine never reaps with waitpid(-1): each child is waited
// for through its own handle, and the status is kept once reaped, so a pid that the kernel may
// already have given to another process is never signalled again.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>

#include "error.hpp"

namespace zv {

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Asks without blocking whether the child has ended: its raw wait status once reaped,
  // nullopt while it runs. A failed wait is an Io error.
  Result<std::optional<int>> try_wait();

  // Sends `signal` unless the child has been reaped already.
  VoidResult send_signal(int signal);

  // Blocks until the child has ended, then reaps it (no-op once reaped).
  void wait_and_reap();

  bool reaped() const;

 private:
  const pid_t pid_;
  mutable std::mutex mutex_;
  std::optional<int> status_;
};

}  // namespace zv
