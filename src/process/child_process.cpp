#include "process/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace zv {

Result<std::optional<int>> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(last_io_error());
  if (got == 0) return std::optional<int>{};
  status_ = status;
  return status_;
}

VoidResult ChildProcess::send_signal(int signal) {
  std::lock_guard lock(mutex_);
  if (status_) return {};
  if (::kill(pid_, signal) != 0) return fail(last_io_error());
  return {};
}

void ChildProcess::wait_and_reap() {
  if (reaped()) return;
  // Wait without reaping and without the lock, so that signals and checks from other threads are
  // not held up; the reap itself happens under the lock.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return;
  (void)try_wait();
}

bool ChildProcess::reaped() const {
  std::lock_guard lock(mutex_);
  return status_.has_value();
}

}  // namespace zv
