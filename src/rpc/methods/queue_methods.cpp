/*
 * Reports on the execution queue and the mutation slot, and lets a caller cancel a task or free
 * the slot by force. The status answer is put together from several separate calls on the two
 * shared objects. A request that finds nothing to cancel or release still gets a normal answer,
 * with a flag that tells what happened.
 */
#include "rpc/methods/queue_methods.hpp"

#include <chrono>

#include "execution/queue.hpp"
#include "json/record.hpp"
#include "logging.hpp"
#include "mutation/slot.hpp"

namespace zv {
namespace queue_params {

struct CancelTask {
  std::string task_id;
};

struct ForceRelease {
  // Used only for the log line; it has no influence on whether the slot is released.
  std::optional<std::string> reason;
};

}  // namespace queue_params

template <>
struct RecordInfo<queue_params::CancelTask> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{field<&queue_params::CancelTask::task_id>("task_id")};
};

template <>
struct RecordInfo<queue_params::ForceRelease> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{field<&queue_params::ForceRelease::reason>("reason")};
};

namespace {

constexpr std::string_view kLogTarget = "ostrel_zevirodev::rpc::methods::queue";

// A missing command or start time becomes null, so the four keys are there for every task.
Json running_task_json(const QueueTask& task) {
  return Json{
      {"command", task.command ? Json(*task.command) : Json(nullptr)},
      {"id", task.id},
      {"started_at", task.started_at ? Json(format_db_time(*task.started_at)) : Json(nullptr)},
      {"task_type", std::string(task_type_word(task.task_type))},
  };
}

Json holder_json(const std::optional<SlotHolderInfo>& holder) {
  if (!holder) return nullptr;
  // The steady clock does not jump when the system time is set, so the span stays meaningful. The
  // cast cuts off fractions: 1500.9 ms is reported as 1500.
  auto held_for = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - holder->acquired_at);
  return Json{{"agent_run_id", holder->agent_run_id},
              {"execution_id", holder->execution_id},
              {"held_for_ms", static_cast<std::uint64_t>(held_for.count())}};
}

}  // namespace

std::string force_release_message(const std::optional<std::string>& reason) {
  return "Force released mutation slot. Reason: " +
         (reason ? "Some(" + debug_quote(*reason) + ")" : std::string("None"));
}

QueueMethods::QueueMethods(std::shared_ptr<ExecutionQueue> queue,
                           std::shared_ptr<MutationSlot> slot)
    : queue_(std::move(queue)), slot_(std::move(slot)) {}

Result<Json> QueueMethods::get_status(Json) const {
  // The pending and running numbers come from this call, not from the length of the task list
  // gathered below.
  QueueCounts counts = queue_->status();
  Json running_tasks = Json::array();
  for (const QueueTask& task : queue_->get_running()) {
    running_tasks.push_back(running_task_json(task));
  }
  Json holder = holder_json(slot_->holder_info());
  bool is_held = slot_->is_held();
  bool is_timed_out = slot_->is_timed_out();
  return Json{{"mutation_slot",
               {{"holder", holder},
                {"is_held", is_held},
                {"is_timed_out", is_timed_out},
                {"max_hold_ms", slot_->max_hold_ms()}}},
              {"pending", counts.pending},
              {"running", counts.running},
              {"running_tasks", running_tasks}};
}

Result<Json> QueueMethods::cancel_task(Json params) const {
  auto p = ZV_TRY(read_record<queue_params::CancelTask>(params));
  // False means the queue did not cancel the task. That is answered as success false with the same
  // task_id, not as an error.
  bool removed = queue_->cancel(p.task_id);
  return Json{{"success", removed}, {"task_id", p.task_id}};
}

Result<Json> QueueMethods::force_release(Json params) const {
  auto p = ZV_TRY(read_record<queue_params::ForceRelease>(params));
  // Read before the release, while the slot can still name the holder that the answer reports as
  // previous_holder.
  std::optional<SlotHolderInfo> holder = slot_->holder_info();
  bool was_held = slot_->is_held();
  // When the slot is not held, nothing is released or logged, and the answer is still success
  // true, with was_held false.
  if (was_held) {
    slot_->force_release();
    logging::warn(kLogTarget, force_release_message(p.reason));
  }
  return Json{{"previous_holder", holder ? Json(holder->execution_id) : Json(nullptr)},
              {"success", true},
              {"was_held", was_held}};
}

}  // namespace zv
