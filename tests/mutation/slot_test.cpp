/*
 * Tests the mutation slot, which one holder at a time may occupy, through the guards that taking
 * it returns. Ownership follows the guard's lifetime: the tests end scopes, return errors, throw,
 * move guards or overwrite them, then ask the slot whether it is held and by whom. The rest covers
 * waiting with a timeout, forced release and the report that a hold has lasted too long. Each test
 * creates its own slot, so no state passes between them.
 */
#include "mutation/slot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace zv {
namespace {

using namespace std::chrono_literals;

TEST(MutationSlot, GuardHoldsAndReleasesOnDestruction) {
  auto slot = slot::create_shared_slot(5000);
  EXPECT_FALSE(slot->is_held());
  EXPECT_FALSE(slot->holder_info().has_value());
  {
    // The guard lives inside the returned result, so the end of this block destroys both and frees
    // the slot.
    auto guard = slot->try_acquire("exec-1", "run-1");
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(slot->is_held());
    auto info = slot->holder_info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->execution_id, "exec-1");
    EXPECT_EQ(info->agent_run_id, "run-1");
  }
  EXPECT_FALSE(slot->is_held());
  EXPECT_FALSE(slot->holder_info().has_value());
}

// A refusal names the current holder's execution id in its message and must not overwrite the
// stored holder, which is why holder_info is read again afterwards.
TEST(MutationSlot, HeldSlotRefusesWithHolderNameAndKeepsHolder) {
  auto slot = slot::create_shared_slot(5000);
  auto first = slot->try_acquire("fs_write", "run-1");
  ASSERT_TRUE(first.has_value());
  auto second = slot->try_acquire("fs_delete", "run-2");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ZevirodevError::Kind::SlotUnavailable);
  EXPECT_EQ(second.error().code(), -32010);
  EXPECT_EQ(second.error().display(), "Mutation slot unavailable: Slot held by execution fs_write");
  EXPECT_EQ(slot->holder_info()->execution_id, "fs_write");
  EXPECT_EQ(slot->holder_info()->agent_run_id, "run-1");
}

TEST(MutationSlot, GuardReleasesOnEveryErrorReturn) {
  auto slot = slot::create_shared_slot(5000);
  // The step returns an error while its guard is a local variable, so the guard's destructor is
  // what frees the slot; nothing in the lambda releases it by hand.
  auto failing_step = [&]() -> Result<int> {
    auto guard = ZV_TRY(slot->try_acquire("fs_write", "run"));
    EXPECT_TRUE(slot->is_held());
    return fail(ZevirodevError::Io(IoError::custom("boom")));
  };
  EXPECT_FALSE(failing_step().has_value());
  EXPECT_FALSE(slot->is_held());

  // The same rule for exceptions: stack unwinding destroys the guard before EXPECT_THROW catches
  // the error.
  auto throwing_step = [&] {
    auto guard = slot->try_acquire("fs_write", "run");
    throw std::runtime_error("dropped mid-way");
  };
  EXPECT_THROW(throwing_step(), std::runtime_error);
  EXPECT_FALSE(slot->is_held());
}

TEST(MutationSlot, MovedGuardReleasesOnlyOnce) {
  auto slot = slot::create_shared_slot(5000);
  auto guard = slot->try_acquire("a", "run");
  ASSERT_TRUE(guard.has_value());
  {
    // Ownership passes to the inner guard, which frees the slot at the end of this block. The
    // outer result still has a value, a moved-from guard that must no longer release anything.
    SlotGuard moved = std::move(*guard);
    EXPECT_TRUE(slot->is_held());
  }
  EXPECT_FALSE(slot->is_held());
  // A new holder must survive the destruction of the moved-from guard.
  auto next = slot->try_acquire("b", "run");
  ASSERT_TRUE(next.has_value());
  // Assigning an error destroys the moved-from guard inside the result. Release does not compare
  // holders, so a guard that still thought it owned the slot would throw out "b" here.
  guard = std::unexpected(ZevirodevError::Io(IoError::custom("reset")));
  EXPECT_TRUE(slot->is_held());
  EXPECT_EQ(slot->holder_info()->execution_id, "b");
}

// A timeout of 0 still tries once: it takes a free slot, and on a held one it fails without
// waiting.
TEST(MutationSlot, ZeroTimeoutMakesOneAttempt) {
  auto slot = slot::create_shared_slot(5000);
  {
    auto on_free = slot->acquire_timeout("a", "run", 0);
    EXPECT_TRUE(on_free.has_value());
  }
  auto holder = slot->try_acquire("holder", "run");
  ASSERT_TRUE(holder.has_value());
  auto refused = slot->acquire_timeout("b", "run", 0);
  ASSERT_FALSE(refused.has_value());
  // The error is a timeout (-32011) even though no time was spent waiting, not the unavailable
  // error (-32010) that try_acquire gives.
  EXPECT_EQ(refused.error().kind(), ZevirodevError::Kind::SlotTimeout);
  EXPECT_EQ(refused.error().code(), -32011);
  EXPECT_EQ(refused.error().display(), "Mutation slot timeout after 0ms");
  EXPECT_EQ(slot->holder_info()->execution_id, "holder");
}

TEST(MutationSlot, TimeoutCarriesAskedMillisecondsAfterWaitingThatLong) {
  // The hold limit is 10 ms while the wait lasts 5000 ms, so the holder is far past its limit for
  // most of the wait. It must still keep the slot: passing the limit does not let a waiter take
  // over.
  auto slot = slot::create_shared_slot(10);
  auto holder = slot->try_acquire("holder", "run");
  ASSERT_TRUE(holder.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto refused = slot->acquire_timeout("b", "run", kSlotWaitMs);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Mutation slot timeout after 5000ms");
  EXPECT_EQ(refused.error().timeout_ms(), 5000u);
  // The wait is a lower bound of the contract, not a speed claim.
  EXPECT_GE(waited, std::chrono::milliseconds(5000));
  EXPECT_EQ(slot->holder_info()->execution_id, "holder");
}

TEST(MutationSlot, WaiterTakesSlotOnceHolderReleases) {
  auto slot = slot::create_shared_slot(5000);
  auto holder = slot->try_acquire("holder", "run");
  ASSERT_TRUE(holder.has_value());
  // Returns the holder's id on success and the error text otherwise, so a failed comparison shows
  // the reason. The waiter's guard dies when the lambda returns, which is why the slot is free
  // once get() has returned.
  auto waiter = std::async(std::launch::async, [&] {
    auto guard = slot->acquire_timeout("waiter", "run-2", kSlotWaitMs);
    return guard.has_value() ? slot->holder_info()->execution_id : guard.error().display();
  });
  // Gives the waiter time to find the slot held. The result does not depend on it: a waiter that
  // starts later just finds the slot free.
  std::this_thread::sleep_for(50ms);
  // Overwriting the result with an error destroys the holder's guard, which releases the slot.
  holder = std::unexpected(ZevirodevError::Io(IoError::custom("released")));
  EXPECT_EQ(waiter.get(), "waiter");
  EXPECT_FALSE(slot->is_held());
}

TEST(MutationSlot, ForceReleaseClearsAnyHolderAndIsHarmlessWhenFree) {
  auto slot = slot::create_shared_slot(5000);
  slot->force_release();
  EXPECT_FALSE(slot->is_held());
  auto guard = slot->try_acquire("a", "run");
  ASSERT_TRUE(guard.has_value());
  slot->force_release();
  EXPECT_FALSE(slot->is_held());
  // The old guard still clears whoever holds the slot now: release does not compare holders.
  auto other = slot->try_acquire("b", "run");
  ASSERT_TRUE(other.has_value());
  guard = std::unexpected(ZevirodevError::Io(IoError::custom("drop")));
  EXPECT_FALSE(slot->is_held());
}

TEST(MutationSlot, TimedOutReflectsHoldLengthWithoutChangingState) {
  // With a limit of 0, a hold counts as timed out as soon as it begins, but a free slot never
  // does.
  auto zero = slot::create_shared_slot(0);
  EXPECT_FALSE(zero->is_timed_out());
  auto g0 = zero->try_acquire("a", "run");
  EXPECT_TRUE(zero->is_timed_out());
  EXPECT_TRUE(zero->is_held());

  auto slow = slot::create_shared_slot(60'000);
  auto g1 = slow->try_acquire("a", "run");
  EXPECT_FALSE(slow->is_timed_out());

  // Sleeping 40 ms against a limit of 20 ms passes the limit with room to spare. The slot stays
  // held afterwards, because the check reports and does not release.
  auto short_hold = slot::create_shared_slot(20);
  auto g2 = short_hold->try_acquire("a", "run");
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(short_hold->is_timed_out());
  EXPECT_TRUE(short_hold->is_held());
  EXPECT_EQ(short_hold->max_hold_ms(), 20u);
}

}  // namespace
}  // namespace zv
