// Blobs a walk's workers have read and hashed whole, waiting for the thread that writes them to the
// repository. The bytes held at once are bounded: a worker reserves a file's size before reading
// it and waits while the reservation does not fit (a file larger than the bound waits until
// nothing else is held).
#pragma once

#include <git2.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "util/bounded_channel.hpp"

namespace zv {

class BlobWriteQueue {
 public:
  struct Blob {
    git_oid id;
    std::string bytes;
    std::size_t reserved = 0;  // what its reader reserved; released once it is written
  };

  explicit BlobWriteQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Waits until `size` more bytes may be held; false once the queue is cancelled.
  bool reserve(std::size_t size);
  // Gives back a reservation (a written blob's, or one whose file could not be read).
  void release(std::size_t size);
  // Queues a blob (dropped once the queue is cancelled).
  void push(Blob blob) { blobs_.send(std::move(blob)); }
  // The next blob, waiting for one; none once the queue is closed and empty, or cancelled.
  std::optional<Blob> pop() { return blobs_.receive(); }
  // No more blobs will come.
  void close() { blobs_.close(); }
  // Nothing more is wanted: queued blobs are dropped and every waiter wakes.
  void cancel();
  bool cancelled() const;

 private:
  // Many empty files hold no bytes; this bounds how many of them wait.
  static constexpr std::size_t kMaxQueuedBlobs = 4096;

  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t held_ = 0;
  bool cancelled_ = false;
  BoundedChannel<Blob> blobs_{kMaxQueuedBlobs};
};

}  // namespace zv
