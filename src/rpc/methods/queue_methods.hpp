// Method group of the execution queue and the mutation slot: get_queue_status, cancel_task and
// force_release_window.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

class ExecutionQueue;
class MutationSlot;

class QueueMethods {
 public:
  QueueMethods(std::shared_ptr<ExecutionQueue> queue, std::shared_ptr<MutationSlot> slot);

  // Any params value is ignored.
  Result<Json> get_status(Json params) const;
  Result<Json> cancel_task(Json params) const;
  Result<Json> force_release(Json params) const;  // force_release_window

 private:
  std::shared_ptr<ExecutionQueue> queue_;
  std::shared_ptr<MutationSlot> slot_;
};

// The WARN line of a forced release: "Force released mutation slot. Reason: None", or
// "... Reason: Some(\"text\")" with the reason quoted and escaped.
std::string force_release_message(const std::optional<std::string>& reason);

}  // namespace zv
