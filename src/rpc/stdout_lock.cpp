#include "rpc/stdout_lock.hpp"

#include <unistd.h>

#include <cerrno>

namespace zv {

void StdoutLock::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return now_serving_ == ticket; });
}

void StdoutLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++now_serving_;
  }
  turn_.notify_all();
}

void write_message_line(int fd, StdoutLock& lock, std::string_view line) {
  std::lock_guard guard(lock);
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or failing output: the line is dropped, the engine goes on
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace zv
