// The single workspace write slot: one holder at a time, released by a scope-bound guard.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.hpp"

namespace zv {

// Every mutating call site waits this long for the slot; the configured maximum hold time does
// not bound the wait.
inline constexpr std::uint64_t kSlotWaitMs = 5000;

struct SlotHolderInfo {
  std::string execution_id;
  std::string agent_run_id;
  std::chrono::steady_clock::time_point acquired_at;
};

class MutationSlot;

// Releases the slot when destroyed. Move-only; a moved-from guard releases nothing.
class SlotGuard {
 public:
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  SlotGuard(SlotGuard&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
  SlotGuard& operator=(SlotGuard&& other) noexcept;
  ~SlotGuard();

 private:
  friend class MutationSlot;
  explicit SlotGuard(MutationSlot* slot) : slot_(slot) {}
  void release();

  MutationSlot* slot_;  // not owned: the slot outlives every guard
};

class MutationSlot {
 public:
  explicit MutationSlot(std::uint64_t max_hold_ms) : max_hold_ms_(max_hold_ms) {}

  MutationSlot(const MutationSlot&) = delete;
  MutationSlot& operator=(const MutationSlot&) = delete;

  // One attempt; SlotUnavailable naming the current holder when the slot is taken.
  Result<SlotGuard> try_acquire(const std::string& execution_id, const std::string& agent_run_id);

  // Attempts at once, then every 10 ms, until `timeout_ms` have passed (0 = exactly one attempt);
  // SlotTimeout carries the milliseconds asked for.
  Result<SlotGuard> acquire_timeout(const std::string& execution_id,
                                    const std::string& agent_run_id, std::uint64_t timeout_ms);

  // Clears the holder, whoever it is.
  void force_release();

  bool is_held() const;
  // Held for at least max_hold_ms; informative only, nothing preempts the holder.
  bool is_timed_out() const;
  std::optional<SlotHolderInfo> holder_info() const;
  std::uint64_t max_hold_ms() const { return max_hold_ms_; }

 private:
  friend class SlotGuard;

  const std::uint64_t max_hold_ms_;
  mutable std::mutex mutex_;
  std::optional<SlotHolderInfo> holder_;
};

namespace slot {

std::shared_ptr<MutationSlot> create_shared_slot(std::uint64_t max_hold_ms);

}  // namespace slot

}  // namespace zv
