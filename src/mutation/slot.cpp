/*
 * Keeps at most one holder record, guarded by a mutex, and ties it to a guard object. A successful
 * attempt fills the record and hands back a guard, whose destructor or replacement clears it again
 * through the slot. Waiting is polling: the timed call repeats the single attempt and sleeps in
 * between without the mutex, so a release can get in.
 */
#include "mutation/slot.hpp"

#include <fmt/format.h>

#include <thread>

namespace zv {

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(10);
}

SlotGuard& SlotGuard::operator=(SlotGuard&& other) noexcept {
  // Without this check, assigning a guard to itself would give up the slot it holds.
  if (this != &other) {
    release();
    slot_ = other.slot_;
    other.slot_ = nullptr;
  }
  return *this;
}

SlotGuard::~SlotGuard() { release(); }

void SlotGuard::release() {
  if (slot_ != nullptr) {
    slot_->force_release();
    slot_ = nullptr;
  }
}

Result<SlotGuard> MutationSlot::try_acquire(const std::string& execution_id,
                                            const std::string& agent_run_id) {
  std::lock_guard lock(mutex_);
  if (holder_) {
    return fail(ZevirodevError::SlotUnavailable(
        fmt::format("Slot held by execution {}", holder_->execution_id)));
  }
  holder_ = SlotHolderInfo{execution_id, agent_run_id, std::chrono::steady_clock::now()};
  // The guard is moved into the result, so the temporary is left null and does not call
  // force_release here, which would lock the held mutex again.
  return SlotGuard(this);
}

Result<SlotGuard> MutationSlot::acquire_timeout(const std::string& execution_id,
                                                const std::string& agent_run_id,
                                                std::uint64_t timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(timeout_ms);
  while (true) {
    if (auto guard = try_acquire(execution_id, agent_run_id)) return guard;
    // Checked after the attempt, so 0 still tries once. With 25 ms, attempts fall at about 0, 10,
    // 20 and 30 ms, and the last one fails.
    if (std::chrono::steady_clock::now() - start >= limit) {
      return fail(ZevirodevError::SlotTimeout(timeout_ms));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

void MutationSlot::force_release() {
  std::lock_guard lock(mutex_);
  holder_.reset();
}

bool MutationSlot::is_held() const {
  std::lock_guard lock(mutex_);
  return holder_.has_value();
}

bool MutationSlot::is_timed_out() const {
  std::lock_guard lock(mutex_);
  if (!holder_) return false;
  return std::chrono::steady_clock::now() - holder_->acquired_at >=
         std::chrono::milliseconds(max_hold_ms_);
}

std::optional<SlotHolderInfo> MutationSlot::holder_info() const {
  std::lock_guard lock(mutex_);
  return holder_;
}

namespace slot {

std::shared_ptr<MutationSlot> create_shared_slot(std::uint64_t max_hold_ms) {
  return std::make_shared<MutationSlot>(max_hold_ms);
}

}  // namespace slot

}  // namespace zv
