// The pool under the workspace walks and the queue between its workers and the one writer: every
// task runs once however deep the tasks nest, the idle call comes once at the end, and the byte
// bound holds readers back without ever blocking a lone large file or a cancelled walk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "shadow_git/blob_write_queue.hpp"
#include "shadow_git/walk_pool.hpp"

namespace zv {
namespace {

TEST(WalkPoolTest, NestedTasksBeyondTheQueueBoundEachRunOnceBeforeTheIdleCall) {
  std::atomic<int> ran = 0;
  std::atomic<int> idle_calls = 0;
  std::atomic<int> ran_at_idle = -1;
  {
    WalkPool pool(4, [&] {
      ++idle_calls;
      ran_at_idle = ran.load();
    });
    // A tree of tasks: a wide first level (more than the queue holds) with a chain below each.
    std::function<void(int)> chain = [&](int depth) {
      ++ran;
      if (depth > 0) pool.submit([&chain, depth] { chain(depth - 1); });
    };
    pool.submit([&] {
      ++ran;
      for (int i = 0; i < 1000; ++i) pool.submit([&chain] { chain(5); });
    });
    pool.wait();
    EXPECT_EQ(ran, 1 + 1000 * 6);
  }
  EXPECT_EQ(idle_calls, 1);
  EXPECT_EQ(ran_at_idle, 1 + 1000 * 6);
}

TEST(WalkPoolTest, ThrowingTasksEndNoThreadAndTheFirstExceptionReachesTheOwner) {
  std::atomic<int> ran = 0;
  std::atomic<int> failure_calls = 0;
  std::atomic<int> idle_calls = 0;
  WalkPool pool(
      4, [&] { ++idle_calls; }, [&] { ++failure_calls; });
  // More tasks than the queue holds, so throwers run on workers and inline on the submitter.
  pool.submit([&] {
    for (int i = 0; i < 1000; ++i) {
      pool.submit([&ran, i] {
        if (i % 100 == 7) throw std::runtime_error("task " + std::to_string(i));
        if (i % 100 == 8) throw std::bad_alloc();
        ++ran;
      });
    }
  });
  EXPECT_THROW(pool.wait(), std::exception);
  EXPECT_EQ(ran, 1000 - 20);
  EXPECT_EQ(failure_calls, 1);
  EXPECT_EQ(idle_calls, 1);
}

TEST(BlobWriteQueueTest, ReservationsWaitForRoomExceptALoneLargeOne) {
  BlobWriteQueue queue(100);
  ASSERT_TRUE(queue.reserve(250));  // larger than the bound, but nothing else is held
  std::atomic<bool> second = false;
  std::jthread reader([&] {
    EXPECT_TRUE(queue.reserve(10));
    second = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second) << "a reservation went past the bound";
  queue.release(250);
  reader.join();
  EXPECT_TRUE(second);
}

TEST(BlobWriteQueueTest, BlobsComeOutInOrderUntilClosedAndCancelWakesEveryone) {
  BlobWriteQueue queue(100);
  ASSERT_TRUE(queue.reserve(3));
  queue.push({git_oid{}, "abc", 3});
  queue.close();
  auto first = queue.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "abc");
  EXPECT_FALSE(queue.pop());

  BlobWriteQueue stopped(10);
  ASSERT_TRUE(stopped.reserve(10));
  std::jthread reader([&] { EXPECT_FALSE(stopped.reserve(5)); });
  std::jthread writer([&] { EXPECT_FALSE(stopped.pop()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stopped.cancel();
  reader.join();
  writer.join();
  EXPECT_FALSE(stopped.reserve(1));
}

}  // namespace
}  // namespace zv
