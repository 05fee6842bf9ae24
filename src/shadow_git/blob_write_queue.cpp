#include "shadow_git/blob_write_queue.hpp"

#include <algorithm>

namespace zv {

bool BlobWriteQueue::reserve(std::size_t size) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return cancelled_ || held_ == 0 || held_ + size <= max_bytes_; });
  if (cancelled_) return false;
  held_ += size;
  return true;
}

void BlobWriteQueue::release(std::size_t size) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(size, held_);
    // Waking the readers only once half the room is free lets each of them go on, instead of
    // waking them all for every small file written.
    wake = held_ <= max_bytes_ / 2;
  }
  if (wake) room_.notify_all();
}

void BlobWriteQueue::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    held_ = 0;
  }
  room_.notify_all();
  blobs_.close(/*drop_pending=*/true);
}

bool BlobWriteQueue::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace zv
