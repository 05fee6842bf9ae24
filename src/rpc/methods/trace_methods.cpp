// The five read methods of the trace group; the ingestion is in trace_ingestion_method.cpp.
#include "rpc/methods/trace_methods.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "rpc/methods/optional_json.hpp"
#include "storage/masked.hpp"
#include "storage/sqlite.hpp"
#include "trace/trace_query.hpp"
#include "trace/trace_store.hpp"
#include "util/clamp.hpp"
#include "util/time.hpp"

namespace zv {

namespace {

struct GetFileTraceParams {
  std::string file_path;
};

struct GetThreadTraceParams {
  std::string thread_id;
};

// The limit is unsigned, while the query takes a signed bound, so get_recent_traces converts it
// before the call.
struct GetRecentTracesParams {
  std::optional<std::uint64_t> limit;
};

struct GetTraceParams {
  std::string execution_id;
};

}  // namespace

template <>
struct RecordInfo<GetFileTraceParams> {
  static constexpr std::string_view name = "GetFileTraceParams";
  static constexpr auto fields = std::tuple{field<&GetFileTraceParams::file_path>("file_path")};
};

template <>
struct RecordInfo<GetThreadTraceParams> {
  static constexpr std::string_view name = "GetThreadTraceParams";
  static constexpr auto fields = std::tuple{field<&GetThreadTraceParams::thread_id>("thread_id")};
};

template <>
struct RecordInfo<GetRecentTracesParams> {
  static constexpr std::string_view name = "GetRecentTracesParams";
  // The member is not marked optional for the array form, so an empty array does not read as this
  // record; get_recent_traces then answers with the default limit instead of an error.
  static constexpr auto fields = std::tuple{field<&GetRecentTracesParams::limit>("limit")};
};

template <>
struct RecordInfo<GetTraceParams> {
  static constexpr std::string_view name = "GetTraceParams";
  static constexpr auto fields = std::tuple{field<&GetTraceParams::execution_id>("execution_id")};
};

namespace {

// Applies when the params do not read or carry no limit. An explicit 0 is not replaced by it.
constexpr std::uint64_t kDefaultRecentLimit = 50;

// Keeps the order of the items. Starting from an array value makes an empty vector come out as []
// and not as null.
template <class T, class ToJson>
Json json_list(const std::vector<T>& items, ToJson to_json) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

// Two keys differ from the member names: the entry's own id is sent as record_id, and
// execution_trace_id as execution_id. The file path is not repeated, since the client asked by it.
Json file_change_result(const FileChangeEntry& entry) {
  return Json{
      {"details", entry.details},
      {"execution_id", entry.execution_trace_id},
      {"operation_type", entry.operation_type},
      {"record_id", entry.id},
      {"timestamp", format_db_time(entry.timestamp)},
      {"tree_hash_after", optional_value(entry.tree_hash_after)},
      {"tree_hash_before", optional_value(entry.tree_hash_before)},
  };
}

// Describes a trace without its records, so the count has to come from the query. The status
// appears here but not in the full trace object.
Json trace_summary_result(const TraceSummary& summary) {
  return Json{
      {"ended_at", optional_time(summary.ended_at)},
      {"environment_id", summary.environment_id},
      {"execution_id", summary.execution_id},
      // A COUNT(*) is never negative.
      {"record_count", static_cast<std::uint64_t>(summary.record_count)},
      {"started_at", format_db_time(summary.started_at)},
      {"status", summary.status},
      {"thread_id", summary.thread_id},
  };
}

// A record's execution id and tree hashes are not carried.
Json trace_record_result(const TraceRecord& record) {
  // The execution id can be left out because the enclosing trace object carries it once for all
  // its records.
  return Json{
      {"details", record.details},
      {"file_path", optional_value(record.file_path)},
      {"id", record.id},
      {"operation_type", record.operation_type},
      {"timestamp", format_db_time(record.timestamp)},
  };
}

// The count is taken from the loaded vector, so it always equals the length of the records array
// beside it.
Json execution_trace_result(const ExecutionTrace& trace) {
  return Json{
      {"ended_at", optional_time(trace.ended_at)},
      {"environment_id", trace.environment_id},
      {"execution_id", trace.execution_id},
      {"record_count", static_cast<std::uint64_t>(trace.records.size())},
      {"records", json_list(trace.records, trace_record_result)},
      {"started_at", format_db_time(trace.started_at)},
      {"thread_id", trace.thread_id},
  };
}

}  // namespace

// Sits outside the unnamed namespace because ingest_trace, in another source file, calls it as
// well. That caller erases the "ingested_at" key by name, so renaming the key here alone would let
// the time back into its answer.
Json ingestion_summary_result(const IngestionSummary& summary) {
  return Json{
      {"base_anchor_id", summary.base_anchor_id},
      {"checkpoint_id", summary.checkpoint_id},
      {"execution_trace_id", summary.execution_trace_id},
      {"files_added", summary.files_added},
      {"files_deleted", summary.files_deleted},
      {"files_modified", summary.files_modified},
      {"ingested_at", format_db_time(summary.ingested_at)},
      {"ingestion_id", summary.ingestion_id},
      {"source_environment_id", summary.source_environment_id},
  };
}

TraceMethods::TraceMethods(std::shared_ptr<AsyncDb> db) : db_(std::move(db)) {}

Result<Json> TraceMethods::get_file_trace(Json params) const {
  auto p = ZV_TRY(read_record<GetFileTraceParams>(params));
  // The path is moved into the closure, which then owns it on the database thread; p.file_path
  // must not be read after this.
  const auto entries = ZV_TRY(db_->call([path = std::move(p.file_path)](db::Connection& c) {
    return masked(TraceQueryService::get_file_trace(c, path));
  }));
  // A path with no entries gives an empty array, not an error.
  return json_list(entries, file_change_result);
}

Result<Json> TraceMethods::get_thread_trace(Json params) const {
  auto p = ZV_TRY(read_record<GetThreadTraceParams>(params));
  const auto summaries = ZV_TRY(db_->call([thread = std::move(p.thread_id)](db::Connection& c) {
    return masked(TraceQueryService::get_thread_trace(c, thread));
  }));
  // As with files, a thread without traces is answered with an empty array.
  return json_list(summaries, trace_summary_result);
}

// Never fails on its params: unreadable ones, or no limit, mean the default.
Result<Json> TraceMethods::get_recent_traces(Json params) const {
  // Set before the read so that each way of not getting a limit ends at the same value. {"limit":
  // 5} gives 5, while null params, {"limit": null} or a limit of the wrong type give 50.
  std::uint64_t limit = kDefaultRecentLimit;
  if (auto p = read_record<GetRecentTracesParams>(params); p && p->limit) limit = *p->limit;
  // Clamped rather than wrapped: a negative LIMIT would mean no limit at all.
  const std::int64_t bound = clamp_to_i64(limit);
  // Only the clamped number is captured, so the closure holds no reference to the params.
  const auto summaries = ZV_TRY(db_->call([bound](db::Connection& c) {
    return masked(TraceQueryService::get_recent_traces(c, bound));
  }));
  return json_list(summaries, trace_summary_result);
}

Result<Json> TraceMethods::get_execution_trace(Json params) const {
  auto p = ZV_TRY(read_record<GetTraceParams>(params));
  // The id is copied, not moved as in the two methods above, because the not-found message below
  // still needs it.
  const auto trace = ZV_TRY(db_->call([id = p.execution_id](db::Connection& c) {
    return masked(TraceQueryService::get_execution_trace(c, id));
  }));
  // Two outcomes are kept apart: a failed query has already returned its masked error, while a
  // query that worked but found no trace ends here. The error kind is shared with snapshots, so
  // only the text tells that a trace was meant.
  if (!trace) return fail(ZevirodevError::SnapshotNotFound("Trace not found: " + p.execution_id));
  return execution_trace_result(*trace);
}

// Reads no params at all.
Result<Json> TraceMethods::get_pending_ingestions(Json) const {
  const auto ingestions = ZV_TRY(
      db_->call([](db::Connection& c) { return masked(TraceStore::get_pending_ingestions(c)); }));
  // These objects keep their ingested_at time, unlike the answer of ingest_trace, which is built
  // by the same function.
  return json_list(ingestions, ingestion_summary_result);
}

}  // namespace zv
