#include "shadow_git/blob_write_queue.hpp"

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

void BlobWriteQueue::push(Blob blob) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) blobs_.push_back(std::move(blob));
  }
  ready_.notify_one();
}

std::optional<BlobWriteQueue::Blob> BlobWriteQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return cancelled_ || closed_ || !blobs_.empty(); });
  if (cancelled_ || blobs_.empty()) return std::nullopt;
  Blob blob = std::move(blobs_.front());
  blobs_.pop_front();
  return blob;
}

void BlobWriteQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void BlobWriteQueue::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    blobs_.clear();
    held_ = 0;
  }
  ready_.notify_all();
  room_.notify_all();
}

bool BlobWriteQueue::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace zv
