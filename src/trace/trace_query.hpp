// The read side of the trace tables: the records that touched one file, the traces of one
// thread, the most recent traces, and one execution trace with its records. Stateless; every
// operation runs on the database thread with the open connection and writes nothing.
//
// Lists leave out a row whose columns do not read as wanted (NULL or another storage class in a
// required column). A stored required time that does not parse reads as the time of reading, an
// `ended_at` that does not parse as absent, and `details` text that is not JSON as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/json.hpp"
#include "storage/db.hpp"
#include "trace/trace_record.hpp"
#include "util/time.hpp"

namespace zv {

// One stored trace record of a file.
struct FileChangeEntry {
  std::string id;
  std::string execution_trace_id;  // the id of the execution_traces row it belongs to
  std::string operation_type;
  UtcTime timestamp{};
  std::optional<std::string> tree_hash_before;
  std::optional<std::string> tree_hash_after;
  Json details;
};

// One execution trace without its records; `record_count` counts its stored record rows.
struct TraceSummary {
  std::string execution_id;
  std::string thread_id;
  std::string environment_id;
  UtcTime started_at{};
  std::optional<UtcTime> ended_at;
  std::string status;  // exactly as stored
  std::int64_t record_count = 0;
};

struct TraceQueryService {
  // The records stored under exactly this path, oldest timestamp text first.
  static Result<std::vector<FileChangeEntry>> get_file_trace(db::Connection conn,
                                                             std::string_view file_path);

  // The traces of the thread, oldest started_at first.
  static Result<std::vector<TraceSummary>> get_thread_trace(db::Connection conn,
                                                            std::string_view thread_id);

  // At most `limit` traces of every environment, newest started_at first; a negative limit is
  // no limit.
  static Result<std::vector<TraceSummary>> get_recent_traces(db::Connection conn,
                                                             std::int64_t limit);

  // The first trace carrying this execution id, or none. Its records come from `trace_data`
  // alone: NULL there, or text that is not wholly a list of records, gives no records. A row
  // that does not read fails the lookup.
  static Result<std::optional<ExecutionTrace>> get_execution_trace(db::Connection conn,
                                                                   std::string_view execution_id);
};

}  // namespace zv
