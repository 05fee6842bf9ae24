// The lock around standard output shared by responses and notifications. It is fair: writers get
// it in the order in which they asked (a ticket lock), so a flood of notifications cannot hold
// back a response.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace zv {

class StdoutLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t now_serving_ = 0;
};

// Writes one message line (text already ending in "\n") to `fd` whole, under the lock, retrying
// short writes; write failures are ignored.
void write_message_line(int fd, StdoutLock& lock, std::string_view line);

}  // namespace zv
