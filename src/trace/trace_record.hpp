// The value types of trace recording: one recorded operation (TraceRecord), the records of one
// execution (ExecutionTrace) and the checkpoint another environment reports with a trace it
// hands over (CheckpointInfo).
//
// A trace record has one JSON form, used in `execution_traces.trace_data` and in the narrative
// data bundle: eight members in declaration order, empty optionals written as null, `details`
// embedded as a value and `timestamp` ending in "Z". Read back, `details` must be present (it may
// be null) and the array form must hold all eight values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "storage/time_codec.hpp"
#include "util/time.hpp"

namespace zv {

struct TraceRecord {
  std::string id;
  std::string operation_type;
  UtcTime timestamp{};
  std::string execution_id;
  std::optional<std::string> file_path;
  Json details;
  std::optional<std::string> tree_hash_before;
  std::optional<std::string> tree_hash_after;

  // A fresh record: new id, timestamp now, no file path and no tree hashes.
  static TraceRecord make(std::string operation_type, std::string execution_id, Json details);

  // Replaces both tree hashes (an empty argument clears the field).
  TraceRecord with_tree_hashes(std::optional<std::string> before,
                               std::optional<std::string> after) &&;

  bool operator==(const TraceRecord&) const = default;
};

struct ExecutionTrace {
  std::string execution_id;
  std::string thread_id;
  std::string environment_id;
  UtcTime started_at{};
  std::optional<UtcTime> ended_at;
  std::vector<TraceRecord> records;

  // Started now, not ended, no records.
  static ExecutionTrace make(std::string execution_id, std::string thread_id,
                             std::string environment_id);

  void add_record(TraceRecord record) { records.push_back(std::move(record)); }
  // Sets ended_at to now; a later call moves it to the later time.
  void mark_ended() { ended_at = utc_now(); }
};

// Has no JSON form: it is built from an ingestion request and stored as a row.
struct CheckpointInfo {
  std::string id;
  std::string tree_hash;
  std::string base_anchor_id;
  std::string source_environment_id;
  std::uint64_t sequence = 0;
  std::optional<std::string> description;
  UtcTime created_at{};

  // New id, no description, created now.
  static CheckpointInfo make(std::string tree_hash, std::string base_anchor_id,
                             std::string source_environment_id, std::uint64_t sequence);
};

template <>
struct RecordInfo<TraceRecord> {
  static constexpr std::string_view name = "TraceRecord";
  static constexpr auto fields = std::tuple{
      field<&TraceRecord::id>("id"),
      field<&TraceRecord::operation_type>("operation_type"),
      field<&TraceRecord::timestamp>("timestamp"),
      field<&TraceRecord::execution_id>("execution_id"),
      field<&TraceRecord::file_path>("file_path"),
      field<&TraceRecord::details>("details").required(),
      field<&TraceRecord::tree_hash_before>("tree_hash_before"),
      field<&TraceRecord::tree_hash_after>("tree_hash_after"),
  };
};

template <>
struct RecordInfo<ExecutionTrace> {
  static constexpr std::string_view name = "ExecutionTrace";
  static constexpr auto fields = std::tuple{
      field<&ExecutionTrace::execution_id>("execution_id"),
      field<&ExecutionTrace::thread_id>("thread_id"),
      field<&ExecutionTrace::environment_id>("environment_id"),
      field<&ExecutionTrace::started_at>("started_at"),
      field<&ExecutionTrace::ended_at>("ended_at"),
      field<&ExecutionTrace::records>("records").defaulted(),
  };
};

// The compact JSON text of a list of records, each in declaration order: the `trace_data` form.
std::string trace_records_json_text(const std::vector<TraceRecord>& records);

// True when `text` is, byte for byte, what trace_records_json_text writes for the records it
// reads as (a strict check: it may refuse such a text, never accept another).
bool is_written_trace_records_text(std::string_view text);

// Reads a list of records from JSON text; one unreadable element fails the whole list.
Result<std::vector<TraceRecord>> read_trace_records_text(std::string_view text);

}  // namespace zv
