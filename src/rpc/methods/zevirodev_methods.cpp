#include "rpc/methods/zevirodev_methods.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "rpc/methods/masked.hpp"
#include "storage/db.hpp"
#include "storage/repositories/agent_run_repo.hpp"
#include "storage/repositories/objective_repo.hpp"
#include "storage/repositories/thread_repo.hpp"
#include "storage/sqlite.hpp"
#include "storage/zevirodev_records.hpp"
#include "trace/trace_recorder.hpp"
#include "util/time.hpp"

namespace zv {

namespace {

struct CreateObjectiveParams {
  std::string description;
  std::optional<Json> metadata;
};

struct GetObjectiveParams {
  std::string id;
  bool include_threads = false;
};

struct CreateThreadParams {
  std::string objective_id;
  std::string name;
  std::optional<std::string> parent_thread_id;
  std::optional<Json> metadata;
};

struct CreateAgentRunParams {
  std::string thread_id;
  std::string agent_name;
  std::optional<Json> metadata;
};

struct CompleteAgentRunParams {
  std::string id;
  std::string status;
};

}  // namespace

template <>
struct RecordInfo<CreateObjectiveParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&CreateObjectiveParams::description>("description"),
      field<&CreateObjectiveParams::metadata>("metadata").optional_in_array(),
  };
};

// `include_threads` may be left out (false), but null is a type error.
template <>
struct RecordInfo<GetObjectiveParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&GetObjectiveParams::id>("id"),
      field<&GetObjectiveParams::include_threads>("include_threads").defaulted(),
  };
};

template <>
struct RecordInfo<CreateThreadParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&CreateThreadParams::objective_id>("objective_id"),
      field<&CreateThreadParams::name>("name"),
      field<&CreateThreadParams::parent_thread_id>("parent_thread_id").optional_in_array(),
      field<&CreateThreadParams::metadata>("metadata").optional_in_array(),
  };
};

template <>
struct RecordInfo<CreateAgentRunParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&CreateAgentRunParams::thread_id>("thread_id"),
      field<&CreateAgentRunParams::agent_name>("agent_name"),
      field<&CreateAgentRunParams::metadata>("metadata").optional_in_array(),
  };
};

template <>
struct RecordInfo<CompleteAgentRunParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&CompleteAgentRunParams::id>("id"),
      field<&CompleteAgentRunParams::status>("status"),
  };
};

namespace {

Result<Json> not_implemented() { return fail(ZevirodevError::InvalidOperation("not implemented")); }

Json optional_value(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }

Json optional_value(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json thread_entry(const Thread& thread) {
  return Json{
      {"id", thread.id},
      {"metadata", optional_value(thread.metadata)},
      {"name", thread.name},
      {"parent_thread_id", optional_value(thread.parent_thread_id)},
      {"status", std::string(status_word(thread.status))},
  };
}

// The final statuses a run may be given, compared byte for byte.
std::optional<ZevirodevStatus> final_status(std::string_view text) {
  if (text == "completed") return ZevirodevStatus::Completed;
  if (text == "failed") return ZevirodevStatus::Failed;
  if (text == "cancelled") return ZevirodevStatus::Cancelled;
  return std::nullopt;
}

struct ObjectiveWithThreads {
  Objective objective;
  std::optional<std::vector<Thread>> threads;
};

}  // namespace

ZevirodevMethods::ZevirodevMethods(std::shared_ptr<AsyncDb> db,
                                   std::shared_ptr<TraceRecorder> recorder)
    : db_(std::move(db)), recorder_(std::move(recorder)) {}

Result<Json> ZevirodevMethods::create_objective(Json params) const {
  auto p = ZV_TRY(read_record<CreateObjectiveParams>(params));
  Objective objective = Objective::make(std::move(p.description));
  objective.metadata = std::move(p.metadata);

  ZV_TRY(db_->call([objective](db::Connection& conn) {
    return masked(ObjectiveRepo::insert(conn, objective));
  }));
  return Json{
      {"created_at", format_db_time(objective.created_at)},
      {"description", objective.description},
      {"id", objective.id},
      {"objective_id", objective.id},
      {"status", std::string(status_word(ZevirodevStatus::Active))},
  };
}

Result<Json> ZevirodevMethods::get_objective(Json params) const {
  auto p = ZV_TRY(read_record<GetObjectiveParams>(params));
  ObjectiveWithThreads found = ZV_TRY(
      db_->call([id = p.id, include_threads = p.include_threads](
                    db::Connection& conn) -> std::expected<ObjectiveWithThreads, SqliteError> {
        std::optional<Objective> objective = ZV_TRY(masked(ObjectiveRepo::get(conn, id)));
        if (!objective) return std::unexpected(SqliteError::query_returned_no_rows());
        ObjectiveWithThreads out{std::move(*objective), std::nullopt};
        if (include_threads) {
          out.threads = ZV_TRY(masked(ThreadRepo::list_by_objective(conn, id)));
        }
        return out;
      }));

  const Objective& objective = found.objective;
  Json answer{
      {"created_at", format_db_time(objective.created_at)},
      {"description", objective.description},
      {"id", objective.id},
      {"metadata", optional_value(objective.metadata)},
      {"status", std::string(status_word(objective.status))},
      {"updated_at", format_db_time(objective.updated_at)},
  };
  if (found.threads) {
    Json threads = Json::array();
    for (const Thread& thread : *found.threads) threads.push_back(thread_entry(thread));
    answer["threads"] = std::move(threads);
  }
  return answer;
}

Result<Json> ZevirodevMethods::create_thread(Json params) const {
  auto p = ZV_TRY(read_record<CreateThreadParams>(params));
  Thread thread = Thread::make(std::move(p.objective_id), std::move(p.name));
  thread.parent_thread_id = std::move(p.parent_thread_id);
  thread.metadata = std::move(p.metadata);

  ZV_TRY(db_->call(
      [thread](db::Connection& conn) { return masked(ThreadRepo::insert(conn, thread)); }));
  return Json{
      {"created_at", format_db_time(thread.created_at)},
      {"id", thread.id},
      {"name", thread.name},
      {"objective_id", thread.objective_id},
      {"parent_thread_id", optional_value(thread.parent_thread_id)},
      {"status", std::string(status_word(ZevirodevStatus::Active))},
      {"thread_id", thread.id},
  };
}

Result<Json> ZevirodevMethods::create_agent_run(Json params) const {
  auto p = ZV_TRY(read_record<CreateAgentRunParams>(params));
  AgentRun run = AgentRun::make(std::move(p.thread_id), std::move(p.agent_name));
  run.metadata = std::move(p.metadata);

  ZV_TRY(
      db_->call([run](db::Connection& conn) { return masked(AgentRunRepo::insert(conn, run)); }));
  // Awaited before answering, so the next request's operations find the open trace; its
  // failure leaves the run untraced and is not the client's concern.
  if (recorder_) (void)recorder_->start_trace(run.id, run.thread_id);

  return Json{
      {"agent_name", run.agent_name},
      {"agent_run_id", run.id},
      {"id", run.id},
      {"started_at", format_db_time(run.started_at)},
      {"status", std::string(status_word(ZevirodevStatus::Active))},
      {"thread_id", run.thread_id},
  };
}

Result<Json> ZevirodevMethods::complete_agent_run(Json params) const {
  auto p = ZV_TRY(read_record<CompleteAgentRunParams>(params));
  const std::optional<ZevirodevStatus> status = final_status(p.status);
  if (!status) return fail(ZevirodevError::InvalidOperation("Invalid status: " + p.status));

  ZV_TRY(db_->call([id = p.id, status = *status](db::Connection& conn) {
    return masked(AgentRunRepo::complete(conn, id, status));
  }));
  // Awaited before answering, so a later trace query sees the completed trace.
  if (recorder_) (void)recorder_->complete_trace(p.id);

  return Json{
      {"id", p.id},
      {"status", p.status},
      {"success", true},
  };
}

Result<Json> ZevirodevMethods::list_objectives(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::list_threads(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::list_agent_runs(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::record_zevirodev_event(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::list_zevirodev_events(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::get_zevirodev_graph(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::get_mutation_window_details(Json) const { return not_implemented(); }

}  // namespace zv
