#include "trace/trace_record.hpp"

#include "util/uuid.hpp"

namespace zv {

TraceRecord TraceRecord::make(std::string operation_type, std::string execution_id,
                              Json details) {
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
  return std::move(*this);
}

}  // namespace zv
