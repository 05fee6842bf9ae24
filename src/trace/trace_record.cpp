/*
 * Builds fresh records, traces and checkpoints from the caller's values and the current time, and
 * converts lists of records to and from JSON text. The three text functions have to agree on one
 * form, because TraceStore writes trace_data with the first and reads it back with the other two.
 */
#include "trace/trace_record.hpp"

#include "json/writer.hpp"
#include "json/written_form.hpp"
#include "util/uuid.hpp"

namespace zv {

TraceRecord TraceRecord::make(std::string operation_type, std::string execution_id, Json details) {
  TraceRecord r;
  r.id = new_uuid_v4();
  r.operation_type = std::move(operation_type);
  r.timestamp = utc_now();
  r.execution_id = std::move(execution_id);
  r.details = std::move(details);
  return r;
}

TraceRecord TraceRecord::with_tree_hashes(std::optional<std::string> before,
                                          std::optional<std::string> after) && {
  tree_hash_before = std::move(before);
  tree_hash_after = std::move(after);
  // Inside the method *this is an lvalue, so without std::move the record would be copied. The &&
  // qualifier limits calls to temporaries and moved records, as in make(...).with_tree_hashes(a,
  // b).
  return std::move(*this);
}

ExecutionTrace ExecutionTrace::make(std::string execution_id, std::string thread_id,
                                    std::string environment_id) {
  // No separate id is made here: store_trace_row uses the execution id as the row id too.
  return ExecutionTrace{
      .execution_id = std::move(execution_id),
      .thread_id = std::move(thread_id),
      .environment_id = std::move(environment_id),
      .started_at = utc_now(),
      .ended_at = std::nullopt,
      .records = {},
  };
}

CheckpointInfo CheckpointInfo::make(std::string tree_hash, std::string base_anchor_id,
                                    std::string source_environment_id, std::uint64_t sequence) {
  return CheckpointInfo{
      .id = new_uuid_v4(),
      .tree_hash = std::move(tree_hash),
      .base_anchor_id = std::move(base_anchor_id),
      .source_environment_id = std::move(source_environment_id),
      .sequence = sequence,
      .description = std::nullopt,
      .created_at = utc_now(),
  };
}

std::string trace_records_json_text(const std::vector<TraceRecord>& records) {
  // The ordered type keeps members in declaration order, where Json would sort them by name.
  // Starting from array() makes an empty list come out as [] instead of null.
  OrderedJson list = OrderedJson::array();
  for (const TraceRecord& record : records) list.push_back(record_to_ordered_json(record));
  return write_json(list);
}

bool is_written_trace_records_text(std::string_view text) {
  return is_written_text<std::vector<TraceRecord>>(text);
}

Result<std::vector<TraceRecord>> read_trace_records_text(std::string_view text) {
  return read_record_text<std::vector<TraceRecord>>(text);
}

}  // namespace zv
