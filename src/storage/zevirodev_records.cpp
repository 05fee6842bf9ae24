/*
 * Builds new narrative records in memory and turns a status into its word. The makers do not check
 * that a parent id they are given exists.
 */
#include "storage/zevirodev_records.hpp"

#include "util/uuid.hpp"

namespace zv {

std::string_view status_word(ZevirodevStatus status) {
  // The enum value is the index, so Failed (2) gives "failed"; reordering the enum or the words
  // alone would mislabel statuses.
  return EnumInfo<ZevirodevStatus>::words[static_cast<std::size_t>(status)];
}

Objective Objective::make(std::string description) {
  const UtcTime now = utc_now();
  return Objective{
      .id = new_uuid_v4(),
      .description = std::move(description),
      .status = ZevirodevStatus::Active,
      .created_at = now,
      .updated_at = now,
      .metadata = std::nullopt,
  };
}

Thread Thread::make(std::string objective_id, std::string name) {
  // Two readings could differ and make a new thread look already updated.
  const UtcTime now = utc_now();
  return Thread{
      .id = new_uuid_v4(),
      .objective_id = std::move(objective_id),
      .name = std::move(name),
      .parent_thread_id = std::nullopt,
      .status = ZevirodevStatus::Active,
      .created_at = now,
      .updated_at = now,
      .metadata = std::nullopt,
  };
}

AgentRun AgentRun::make(std::string thread_id, std::string agent_name) {
  // Only started_at takes the time, so the clock is read in place.
  return AgentRun{
      .id = new_uuid_v4(),
      .thread_id = std::move(thread_id),
      .agent_name = std::move(agent_name),
      .status = ZevirodevStatus::Active,
      .started_at = utc_now(),
      .ended_at = std::nullopt,
      .metadata = std::nullopt,
  };
}

}  // namespace zv
