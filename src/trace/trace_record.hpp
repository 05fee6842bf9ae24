// One recorded operation that changed the workspace or ran a command for an agent run.
#pragma once

#include <optional>
#include <string>

#include "json/json.hpp"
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
};

}  // namespace zv
