/*
 * Answers requests about objectives, threads, agent runs and events: params are parsed into a
 * small struct, repository calls run in a closure given to db_->call, and JSON is built from the
 * result. Each params struct has a RecordInfo that maps JSON keys to its members. The methods that
 * write or fetch a single item fail on unreadable params, while the list and graph methods go
 * through read_or_defaults and carry on. Objectives, threads and agent runs are loaded in full and
 * cut by page_of; events and the graph pass limit and offset to the repository. The methods share
 * just the two pointers set at construction.
 */
#include "rpc/methods/zevirodev_methods.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "rpc/methods/optional_json.hpp"
#include "storage/db.hpp"
#include "storage/masked.hpp"
#include "storage/repositories/agent_run_repo.hpp"
#include "storage/repositories/objective_repo.hpp"
#include "storage/repositories/thread_repo.hpp"
#include "storage/repositories/zevirodev_event_repo.hpp"
#include "storage/sqlite.hpp"
#include "storage/zevirodev_records.hpp"
#include "trace/trace_recorder.hpp"
#include "util/clamp.hpp"
#include "util/time.hpp"

namespace zv {

namespace {

// Filled by read_record from the request. The std::optional member keeps "not given" apart from a
// given value, and is moved on to the stored objective in that form.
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
  // Raw client text. complete_agent_run turns it into a ZevirodevStatus with final_status before
  // the database is touched, and echoes this text in the answer.
  std::string status;
};

struct ListObjectivesParams {
  // Optional rather than preset, so that an absent limit becomes kDefaultListLimit while an
  // explicit 0 stays 0 and yields an empty page.
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

struct ListThreadsParams {
  // Chooses the query in list_threads: a value lists the threads of that objective, no value lists
  // without a filter. An empty string counts as a value.
  std::optional<std::string> objective_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

struct ListAgentRunsParams {
  std::optional<std::string> thread_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

// Six of the seven members are optional, so an event can be recorded with a type alone.
struct RecordEventParams {
  std::string event_type;
  std::optional<std::string> thread_id;
  std::optional<std::string> parent_thread_id;
  std::optional<std::string> environment_id;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> agent_run_id;
  std::optional<Json> metadata;
};

// Both filters are handed to one repository call whether set or not, unlike the thread and agent
// run lists, which pick between two calls.
struct ListEventsParams {
  std::optional<std::string> event_type;
  std::optional<std::string> thread_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

struct GraphParams {
  std::optional<std::string> thread_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

struct WindowDetailsParams {
  std::string window_id;
};

}  // namespace

// The unnamed namespace is closed before these specializations and reopened after them, because a
// template has to be specialized in a namespace that encloses it. The structs above stay visible
// here all the same.
template <>
struct RecordInfo<CreateObjectiveParams> {
  static constexpr std::string_view name = "Params";
  // Each entry ties a JSON key to a member pointer at compile time. Renaming a member leaves the
  // key that clients send unchanged, and a new member also needs an entry here to be filled from
  // the request.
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

template <>
struct RecordInfo<ListObjectivesParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&ListObjectivesParams::limit>("limit").optional_in_array(),
      field<&ListObjectivesParams::offset>("offset").optional_in_array(),
  };
};

template <>
struct RecordInfo<ListThreadsParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&ListThreadsParams::objective_id>("objective_id").optional_in_array(),
      field<&ListThreadsParams::limit>("limit").optional_in_array(),
      field<&ListThreadsParams::offset>("offset").optional_in_array(),
  };
};

template <>
struct RecordInfo<ListAgentRunsParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&ListAgentRunsParams::thread_id>("thread_id").optional_in_array(),
      field<&ListAgentRunsParams::limit>("limit").optional_in_array(),
      field<&ListAgentRunsParams::offset>("offset").optional_in_array(),
  };
};

template <>
struct RecordInfo<RecordEventParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&RecordEventParams::event_type>("event_type"),
      field<&RecordEventParams::thread_id>("thread_id").optional_in_array(),
      field<&RecordEventParams::parent_thread_id>("parent_thread_id").optional_in_array(),
      field<&RecordEventParams::environment_id>("environment_id").optional_in_array(),
      field<&RecordEventParams::snapshot_id>("snapshot_id").optional_in_array(),
      field<&RecordEventParams::agent_run_id>("agent_run_id").optional_in_array(),
      field<&RecordEventParams::metadata>("metadata").optional_in_array(),
  };
};

template <>
struct RecordInfo<ListEventsParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&ListEventsParams::event_type>("event_type").optional_in_array(),
      field<&ListEventsParams::thread_id>("thread_id").optional_in_array(),
      field<&ListEventsParams::limit>("limit").optional_in_array(),
      field<&ListEventsParams::offset>("offset").optional_in_array(),
  };
};

template <>
struct RecordInfo<GraphParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&GraphParams::thread_id>("thread_id").optional_in_array(),
      field<&GraphParams::limit>("limit").optional_in_array(),
      field<&GraphParams::offset>("offset").optional_in_array(),
  };
};

template <>
struct RecordInfo<WindowDetailsParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&WindowDetailsParams::window_id>("window_id"),
  };
};

namespace {

// Used by the objective, thread and agent run lists when no limit is given. It bounds the page in
// the answer, not the number of rows loaded.
constexpr std::uint64_t kDefaultListLimit = 100;
constexpr std::uint64_t kDefaultEventLimit = 100;
// Also the threshold for has_more when the request gives no limit.
constexpr std::uint64_t kDefaultGraphLimit = 50;

// Params of the read methods never fail them: anything unreadable means "all defaults".
template <class P>
P read_or_defaults(const Json& params) {
  Result<P> p = read_record<P>(params);
  // The result is taken whole or not at all: one unreadable field discards the readable ones too,
  // filters included. P{} leaves the optional members empty, so the callers' value_or defaults
  // apply.
  return p ? std::move(*p) : P{};
}

// One page of `all` as JSON elements; only the page is turned into JSON. No `offset + limit`,
// so any pair of unsigned 64-bit values is safe.
template <class T, class Element>
Json page_of(const std::vector<T>& all, std::uint64_t offset, std::uint64_t limit,
             Element element) {
  Json page = Json::array();
  // Has to come before the subtraction below, which would wrap around for an offset beyond the
  // end. It also covers an empty list, since even offset 0 is then not below the size.
  if (offset >= all.size()) return page;
  const std::uint64_t left = all.size() - offset;
  // With 5 items, offset 3 and limit 10, left is 2 and take is 2, so items 3 and 4 are answered.
  // With limit 1, only item 3 is.
  const std::uint64_t take = limit < left ? limit : left;
  for (std::uint64_t i = 0; i < take; ++i) page.push_back(element(all[offset + i]));
  return page;
}

// Form of a thread nested in get_objective's answer. It has metadata, but no objective_id or
// created_at; thread_element, used for lists, makes the opposite choice.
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
  // "Completed" with a capital, "active" and an empty text all fall through to nullopt, which
  // complete_agent_run reports as an invalid status.
  if (text == "completed") return ZevirodevStatus::Completed;
  if (text == "failed") return ZevirodevStatus::Failed;
  if (text == "cancelled") return ZevirodevStatus::Cancelled;
  return std::nullopt;
}

// Short form for list_objectives, without the metadata and updated_at that get_objective answers.
Json objective_element(const Objective& objective) {
  return Json{
      {"created_at", format_db_time(objective.created_at)},
      {"description", objective.description},
      {"id", objective.id},
      {"status", std::string(status_word(objective.status))},
  };
}

Json thread_element(const Thread& thread) {
  return Json{
      {"created_at", format_db_time(thread.created_at)},
      {"id", thread.id},
      {"name", thread.name},
      {"objective_id", thread.objective_id},
      {"parent_thread_id", optional_value(thread.parent_thread_id)},
      {"status", std::string(status_word(thread.status))},
  };
}

// Passed to page_of as its element function, so it is called for the runs on the requested page
// and not for the whole list.
Json agent_run_element(const AgentRun& run) {
  return Json{
      {"agent_name", run.agent_name},
      {"ended_at", optional_time(run.ended_at)},
      {"id", run.id},
      {"started_at", format_db_time(run.started_at)},
      {"status", std::string(status_word(run.status))},
      {"thread_id", run.thread_id},
  };
}

Json event_element(const ZevirodevEvent& event) {
  return Json{
      {"agent_run_id", optional_value(event.agent_run_id)},
      {"created_at", format_db_time(event.created_at)},
      {"environment_id", optional_value(event.environment_id)},
      {"event_type", event.event_type},
      {"id", event.id},
      {"metadata", optional_value(event.metadata)},
      {"parent_thread_id", optional_value(event.parent_thread_id)},
      {"snapshot_id", optional_value(event.snapshot_id)},
      {"thread_id", optional_value(event.thread_id)},
  };
}

// Carries both query results out of the database closure as one value. An empty optional means the
// threads were not asked for; an empty vector means they were and there are none.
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
  // make supplies the object's id and creation time before the insert, so the answer can be built
  // from this object without reading the row back.
  Objective objective = Objective::make(std::move(p.description));
  objective.metadata = std::move(p.metadata);

  // Captured by copy because the answer below still reads objective. A failed insert returns from
  // the method here, before an answer is built.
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
  // The closure's return type is written out because its returns differ: one gives an
  // std::unexpected, the other the struct itself, and a lambda cannot deduce a common type from
  // those.
  ObjectiveWithThreads found = ZV_TRY(
      db_->call([id = p.id, include_threads = p.include_threads](
                    db::Connection& conn) -> std::expected<ObjectiveWithThreads, SqliteError> {
        std::optional<Objective> objective = ZV_TRY(masked(ObjectiveRepo::get(conn, id)));
        // A missing objective becomes the no-rows error, so it leaves by the same path as a failed
        // query and the code after the call can rely on having an objective.
        if (!objective) return std::unexpected(SqliteError::query_returned_no_rows());
        ObjectiveWithThreads out{std::move(*objective), std::nullopt};
        if (include_threads) {
          // Done inside the same closure, so both reads use one connection and need no second call
          // to the database thread.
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
  // The key is left out unless threads were requested. When they were and the objective has none,
  // the answer holds an empty array.
  if (found.threads) {
    Json threads = Json::array();
    for (const Thread& thread : *found.threads) threads.push_back(thread_entry(thread));
    answer["threads"] = std::move(threads);
  }
  return answer;
}

Result<Json> ZevirodevMethods::create_thread(Json params) const {
  auto p = ZV_TRY(read_record<CreateThreadParams>(params));
  // The moves empty p's strings, so everything after this point reads the values from thread.
  Thread thread = Thread::make(std::move(p.objective_id), std::move(p.name));
  thread.parent_thread_id = std::move(p.parent_thread_id);
  thread.metadata = std::move(p.metadata);

  ZV_TRY(db_->call(
      [thread](db::Connection& conn) { return masked(ThreadRepo::insert(conn, thread)); }));
  // The id is answered under both "id" and "thread_id". The status is written as the constant
  // Active and not read back from the stored row.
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

  // The insert has to come before the trace step: if it fails, the method returns here and no
  // trace is started for a run that was not stored.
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
  // Checked ahead of the database call, so an unknown word is refused without any change to the
  // run.
  const std::optional<ZevirodevStatus> status = final_status(p.status);
  if (!status) return fail(ZevirodevError::InvalidOperation("Invalid status: " + p.status));

  // Copies p.id instead of moving it, since the trace step and the answer both need it afterwards.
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

Result<Json> ZevirodevMethods::list_objectives(Json params) const {
  const auto p = read_or_defaults<ListObjectivesParams>(params);
  const std::vector<Objective> all =
      ZV_TRY(db_->call([](db::Connection& conn) { return masked(ObjectiveRepo::list(conn)); }));
  // count is the size of the full list, not of the page: with 250 objectives and no params it is
  // 250 beside 100 elements, which lets a client work out how many pages there are.
  return Json{
      {"count", all.size()},
      {"objectives",
       page_of(all, p.offset.value_or(0), p.limit.value_or(kDefaultListLimit), objective_element)},
  };
}

Result<Json> ZevirodevMethods::list_threads(Json params) const {
  // Not const, unlike in list_objectives, because the filter is moved into the closure. The limit
  // and offset stay in p and are read after the call.
  auto p = read_or_defaults<ListThreadsParams>(params);
  const std::vector<Thread> all = ZV_TRY(
      db_->call([objective_id = std::move(p.objective_id)](
                    db::Connection& conn) -> std::expected<std::vector<Thread>, SqliteError> {
        if (objective_id) return masked(ThreadRepo::list_by_objective(conn, *objective_id));
        // The unfiltered list's SQLite errors reach the client unmasked.
        return db::binding_result(ThreadRepo::list(conn));
      }));
  return Json{
      {"count", all.size()},
      {"threads",
       page_of(all, p.offset.value_or(0), p.limit.value_or(kDefaultListLimit), thread_element)},
  };
}

Result<Json> ZevirodevMethods::list_agent_runs(Json params) const {
  auto p = read_or_defaults<ListAgentRunsParams>(params);
  const std::vector<AgentRun> all = ZV_TRY(
      db_->call([thread_id = std::move(p.thread_id)](
                    db::Connection& conn) -> std::expected<std::vector<AgentRun>, SqliteError> {
        if (thread_id) return masked(AgentRunRepo::list_by_thread(conn, *thread_id));
        // The unfiltered list's SQLite errors reach the client unmasked.
        return db::binding_result(AgentRunRepo::list(conn));
      }));
  // As in the other two full lists, count covers everything that matched the thread filter, so an
  // offset past the end gives an empty array beside a nonzero count.
  return Json{
      {"agent_runs",
       page_of(all, p.offset.value_or(0), p.limit.value_or(kDefaultListLimit), agent_run_element)},
      {"count", all.size()},
  };
}

Result<Json> ZevirodevMethods::record_zevirodev_event(Json params) const {
  auto p = ZV_TRY(read_record<RecordEventParams>(params));
  // Only the type goes through make; the optional links are set one by one below and have to be in
  // place before the closure copies the event.
  ZevirodevEvent event = ZevirodevEvent::make(std::move(p.event_type));
  event.thread_id = std::move(p.thread_id);
  event.parent_thread_id = std::move(p.parent_thread_id);
  event.environment_id = std::move(p.environment_id);
  event.snapshot_id = std::move(p.snapshot_id);
  event.agent_run_id = std::move(p.agent_run_id);
  event.metadata = std::move(p.metadata);

  ZV_TRY(db_->call(
      [event](db::Connection& conn) { return masked(ZevirodevEventRepo::insert(conn, event)); }));
  return Json{
      {"created_at", format_db_time(event.created_at)},
      {"event_type", event.event_type},
      {"id", event.id},
  };
}

Result<Json> ZevirodevMethods::list_zevirodev_events(Json params) const {
  auto p = read_or_defaults<ListEventsParams>(params);
  // Bound as signed 64-bit integers: larger values are clamped, never wrapped.
  const std::int64_t limit = clamp_to_i64(p.limit.value_or(kDefaultEventLimit));
  const std::int64_t offset = clamp_to_i64(p.offset.value_or(0));
  const std::vector<ZevirodevEvent> events =
      ZV_TRY(db_->call([event_type = std::move(p.event_type), thread_id = std::move(p.thread_id),
                        limit, offset](db::Connection& conn) {
        // Paging happens in this query, so no more than the requested events are turned into JSON,
        // and page_of is not needed.
        return masked(ZevirodevEventRepo::list(conn, event_type, thread_id, limit, offset));
      }));
  Json list = Json::array();
  for (const ZevirodevEvent& event : events) list.push_back(event_element(event));
  // count is the number of events in this page, not a total. Reading list.size() beside the move
  // is well defined because braced initializers are evaluated left to right, so the order of these
  // two entries matters.
  return Json{{"count", list.size()}, {"events", std::move(list)}};
}

Result<Json> ZevirodevMethods::get_zevirodev_graph(Json params) const {
  auto p = read_or_defaults<GraphParams>(params);
  // Kept unsigned and unclamped for the has_more comparison; the query gets the clamped copy. A
  // limit of 2^63 is bound as 2^63 - 1.
  const std::uint64_t limit = p.limit.value_or(kDefaultGraphLimit);
  const std::int64_t bound_limit = clamp_to_i64(limit);
  const std::int64_t bound_offset = clamp_to_i64(p.offset.value_or(0));
  const ZevirodevGraph graph = ZV_TRY(db_->call(
      [thread_id = std::move(p.thread_id), bound_limit, bound_offset](db::Connection& conn) {
        return masked(
            ZevirodevEventRepo::get_zevirodev_graph(conn, thread_id, bound_limit, bound_offset));
      }));
  Json nodes = Json::array();
  for (const ZevirodevGraphNode& node : graph.nodes) nodes.push_back(record_to_json(node));
  Json threads = Json::array();
  for (const ThreadInfo& thread : graph.threads) threads.push_back(record_to_json(thread));
  const std::uint64_t count = graph.nodes.size();
  // has_more is inferred from a full page, with no extra query: at the default limit, 50 nodes
  // give true and 49 give false. Threads do not count towards it.
  return Json{
      {"count", count},
      {"has_more", count >= limit},
      {"nodes", std::move(nodes)},
      {"threads", std::move(threads)},
  };
}

Result<Json> ZevirodevMethods::get_mutation_window_details(Json params) const {
  auto p = ZV_TRY(read_record<WindowDetailsParams>(params));
  std::optional<MutationWindowDetails> details =
      ZV_TRY(db_->call([id = p.window_id](db::Connection& conn) {
        return masked(ZevirodevEventRepo::get_mutation_window_details(conn, id));
      }));
  // A query that succeeds but finds no window arrives as an empty optional, apart from SQLite
  // errors, which have already returned above. The closure copied window_id, so it is still intact
  // for this message.
  if (!details) {
    return fail(ZevirodevError::SnapshotNotFound("Mutation window not found: " + p.window_id));
  }
  return record_to_json(*details);
}

}  // namespace zv
