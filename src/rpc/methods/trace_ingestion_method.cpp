// The trace group's ingestion of an execution recorded in another environment: the params are
// read whole and turned into a trace, a change set and a checkpoint in memory, then the trace
// store writes them in one closure on the database thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "rpc/methods/trace_methods.hpp"
#include "shadow_git/portable_change_set.hpp"
#include "storage/masked.hpp"
#include "storage/sqlite.hpp"
#include "trace/trace_record.hpp"
#include "trace/trace_store.hpp"

namespace zv {

namespace {

// No `timestamp` member: every record is stamped with the engine's clock.
struct TraceRecordParams {
  std::string operation_type;
  Json details;
  std::optional<std::string> file_path;
  std::optional<std::string> tree_hash_before;
  std::optional<std::string> tree_hash_after;
};

struct FileChangeParam {
  std::string path;
  std::string content;
  std::string operation;
};

struct ChangesetParams {
  std::string base_tree_hash;
  std::vector<FileChangeParam> file_changes;
  std::vector<std::string> deleted_files;
};

// Read and required, but not stored: the ingestion names the checkpoint's base anchor.
struct AnchorParams {
  std::string tree_hash;
  std::string thread_id;
  std::string environment_id;
};

struct CheckpointParams {
  std::string tree_hash;
  std::string base_anchor_id;
  std::string source_environment_id;
  std::uint64_t sequence = 0;
};

struct IngestTraceParams {
  std::string execution_id;
  std::string thread_id;
  std::string environment_id;
  std::vector<TraceRecordParams> records;
  ChangesetParams changeset;
  AnchorParams base_anchor;
  CheckpointParams checkpoint;
  std::optional<std::string> ingested_by;
};

}  // namespace

template <>
struct RecordInfo<TraceRecordParams> {
  static constexpr std::string_view name = "TraceRecordParams";
  static constexpr auto fields = std::tuple{
      field<&TraceRecordParams::operation_type>("operation_type"),
      field<&TraceRecordParams::details>("details").required(),
      field<&TraceRecordParams::file_path>("file_path"),
      field<&TraceRecordParams::tree_hash_before>("tree_hash_before"),
      field<&TraceRecordParams::tree_hash_after>("tree_hash_after"),
  };
};

template <>
struct RecordInfo<FileChangeParam> {
  static constexpr std::string_view name = "FileChangeParam";
  static constexpr auto fields = std::tuple{
      field<&FileChangeParam::path>("path"),
      field<&FileChangeParam::content>("content"),
      field<&FileChangeParam::operation>("operation"),
  };
};

template <>
struct RecordInfo<ChangesetParams> {
  static constexpr std::string_view name = "ChangesetParams";
  static constexpr auto fields = std::tuple{
      field<&ChangesetParams::base_tree_hash>("base_tree_hash"),
      field<&ChangesetParams::file_changes>("file_changes"),
      field<&ChangesetParams::deleted_files>("deleted_files"),
  };
};

template <>
struct RecordInfo<AnchorParams> {
  static constexpr std::string_view name = "AnchorParams";
  static constexpr auto fields = std::tuple{
      field<&AnchorParams::tree_hash>("tree_hash"),
      field<&AnchorParams::thread_id>("thread_id"),
      field<&AnchorParams::environment_id>("environment_id"),
  };
};

template <>
struct RecordInfo<CheckpointParams> {
  static constexpr std::string_view name = "CheckpointParams";
  static constexpr auto fields = std::tuple{
      field<&CheckpointParams::tree_hash>("tree_hash"),
      field<&CheckpointParams::base_anchor_id>("base_anchor_id"),
      field<&CheckpointParams::source_environment_id>("source_environment_id"),
      field<&CheckpointParams::sequence>("sequence"),
  };
};

// The array form needs all eight values, `ingested_by` included (null for none).
template <>
struct RecordInfo<IngestTraceParams> {
  static constexpr std::string_view name = "IngestTraceParams";
  static constexpr auto fields = std::tuple{
      field<&IngestTraceParams::execution_id>("execution_id"),
      field<&IngestTraceParams::thread_id>("thread_id"),
      field<&IngestTraceParams::environment_id>("environment_id"),
      field<&IngestTraceParams::records>("records"),
      field<&IngestTraceParams::changeset>("changeset"),
      field<&IngestTraceParams::base_anchor>("base_anchor"),
      field<&IngestTraceParams::checkpoint>("checkpoint"),
      field<&IngestTraceParams::ingested_by>("ingested_by"),
  };
};

namespace {

// Only these two spellings mean an added file; any other operation text is a modification.
FileChangeKind change_kind(std::string_view operation) {
  return operation == "Added" || operation == "added" ? FileChangeKind::Added
                                                      : FileChangeKind::Modified;
}

// The trace as received, stamped with the engine's clock: its start, each record in client
// order, then its end.
ExecutionTrace trace_of(IngestTraceParams& p) {
  ExecutionTrace trace = ExecutionTrace::make(p.execution_id, p.thread_id, p.environment_id);
  for (TraceRecordParams& r : p.records) {
    TraceRecord record =
        TraceRecord::make(std::move(r.operation_type), p.execution_id, std::move(r.details));
    record.file_path = std::move(r.file_path);
    if (r.tree_hash_before || r.tree_hash_after) {
      record = std::move(record).with_tree_hashes(std::move(r.tree_hash_before),
                                                  std::move(r.tree_hash_after));
    }
    trace.add_record(std::move(record));
  }
  trace.mark_ended();
  return trace;
}

PortableChangeset changeset_of(ChangesetParams& c) {
  PortableChangeset changes{std::move(c.base_tree_hash), {}, std::move(c.deleted_files)};
  changes.changes.reserve(c.file_changes.size());
  for (FileChangeParam& f : c.file_changes) {
    changes.changes.push_back(
        FileChange{std::move(f.path), std::move(f.content), change_kind(f.operation)});
  }
  return changes;
}

}  // namespace

Result<Json> TraceMethods::ingest_trace(Json params) const {
  auto p = ZV_TRY(read_record<IngestTraceParams>(params));
  ExecutionTrace trace = trace_of(p);
  CheckpointInfo checkpoint = CheckpointInfo::make(
      std::move(p.checkpoint.tree_hash), std::move(p.checkpoint.base_anchor_id),
      std::move(p.checkpoint.source_environment_id), p.checkpoint.sequence);
  PortableChangeset changes = changeset_of(p.changeset);

  // The ingestion names the anchor the checkpoint already references, an existing row, rather
  // than a fresh identifier that no anchor row would ever carry.
  const IngestionSummary summary = ZV_TRY(db_->call(
      [trace = std::move(trace), changes = std::move(changes), checkpoint = std::move(checkpoint),
       ingested_by = std::move(p.ingested_by)](db::Connection& c) {
        return masked(TraceStore::ingest_remote_execution_trace(
            c, trace, changes, checkpoint.base_anchor_id, checkpoint, ingested_by));
      }));

  // The ingestion's answer leaves its time out.
  Json answer = ingestion_summary_result(summary);
  answer.erase("ingested_at");
  return answer;
}

}  // namespace zv
