// The narrative hierarchy: objectives have threads, threads have agent runs, agent runs may have
// numbered loops. ExecutionContext names the agent run a mutating request acts for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"
#include "json/record.hpp"
#include "storage/time_codec.hpp"
#include "util/time.hpp"

namespace zv {

enum class ZevirodevStatus { Active, Completed, Failed, Cancelled };

// The words in value order; a stored word matching none reads as the first.
template <>
struct EnumInfo<ZevirodevStatus> {
  static constexpr std::array<std::string_view, 4> words = {"active", "completed", "failed",
                                                            "cancelled"};
};

// The lower-case word of a status: its only text form in JSON, the database and results.
std::string_view status_word(ZevirodevStatus status);

struct Objective {
  std::string id;
  std::string description;
  ZevirodevStatus status = ZevirodevStatus::Active;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::optional<Json> metadata;

  // New id, Active, created_at == updated_at from one clock reading, no metadata.
  static Objective make(std::string description);
};

struct Thread {
  std::string id;
  std::string objective_id;
  std::string name;
  std::optional<std::string> parent_thread_id;
  ZevirodevStatus status = ZevirodevStatus::Active;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::optional<Json> metadata;

  // New id, no parent, Active, created_at == updated_at from one clock reading, no metadata.
  static Thread make(std::string objective_id, std::string name);
};

struct AgentRun {
  std::string id;
  std::string thread_id;
  std::string agent_name;
  ZevirodevStatus status = ZevirodevStatus::Active;
  UtcTime started_at{};
  std::optional<UtcTime> ended_at;
  std::optional<Json> metadata;

  // New id, Active, started now, not ended, no metadata.
  static AgentRun make(std::string thread_id, std::string agent_name);
};

// Comes only from stored rows and imported narrative data, so it has no constructor.
struct AgentLoop {
  std::string id;
  std::string agent_run_id;
  std::uint32_t loop_index = 0;
  ZevirodevStatus status = ZevirodevStatus::Active;
  UtcTime started_at{};
  std::optional<UtcTime> ended_at;
};

// Read only, from the `context` member of a mutating request's params. The agent run id is not
// checked here; what a wrong id does is up to the method.
struct ExecutionContext {
  std::string agent_run_id;
  std::optional<Json> metadata;
};

template <>
struct RecordInfo<Objective> {
  static constexpr std::string_view name = "Objective";
  static constexpr auto fields = std::tuple{
      field<&Objective::id>("id"),
      field<&Objective::description>("description"),
      field<&Objective::status>("status"),
      field<&Objective::created_at>("created_at"),
      field<&Objective::updated_at>("updated_at"),
      field<&Objective::metadata>("metadata"),
  };
};

template <>
struct RecordInfo<Thread> {
  static constexpr std::string_view name = "Thread";
  static constexpr auto fields = std::tuple{
      field<&Thread::id>("id"),
      field<&Thread::objective_id>("objective_id"),
      field<&Thread::name>("name"),
      field<&Thread::parent_thread_id>("parent_thread_id"),
      field<&Thread::status>("status"),
      field<&Thread::created_at>("created_at"),
      field<&Thread::updated_at>("updated_at"),
      field<&Thread::metadata>("metadata"),
  };
};

template <>
struct RecordInfo<AgentRun> {
  static constexpr std::string_view name = "AgentRun";
  static constexpr auto fields = std::tuple{
      field<&AgentRun::id>("id"),
      field<&AgentRun::thread_id>("thread_id"),
      field<&AgentRun::agent_name>("agent_name"),
      field<&AgentRun::status>("status"),
      field<&AgentRun::started_at>("started_at"),
      field<&AgentRun::ended_at>("ended_at"),
      field<&AgentRun::metadata>("metadata"),
  };
};

template <>
struct RecordInfo<AgentLoop> {
  static constexpr std::string_view name = "AgentLoop";
  static constexpr auto fields = std::tuple{
      field<&AgentLoop::id>("id"),
      field<&AgentLoop::agent_run_id>("agent_run_id"),
      field<&AgentLoop::loop_index>("loop_index"),
      field<&AgentLoop::status>("status"),
      field<&AgentLoop::started_at>("started_at"),
      field<&AgentLoop::ended_at>("ended_at"),
  };
};

// Unlike the stored records, the array form may stop after the agent run id.
template <>
struct RecordInfo<ExecutionContext> {
  static constexpr std::string_view name = "ExecutionContext";
  static constexpr auto fields = std::tuple{
      field<&ExecutionContext::agent_run_id>("agent_run_id"),
      field<&ExecutionContext::metadata>("metadata").optional_in_array(),
  };
};

}  // namespace zv
