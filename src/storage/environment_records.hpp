// Environments (places where an engine runs) and anchors (stable references to a shadow tree for
// one thread in one environment). Mode, status and metadata are plain stored texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"
#include "storage/time_codec.hpp"
#include "util/time.hpp"

namespace zv {

struct Environment {
  std::string id;
  std::string name;
  std::string mode;  // "local" or "remote" by the schema's comment; carried as stored
  std::optional<std::string> parent_environment_id;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::string status;
  std::optional<std::string> metadata;  // stored text, never parsed as JSON
};

struct AnchorRecord {
  std::string id;
  std::string tree_hash;
  std::string thread_id;
  std::string environment_id;
  bool is_materialized = false;
  UtcTime created_at{};
  std::optional<UtcTime> registered_at;
  std::optional<std::string> registered_by;
  std::string status;  // "active" or "revoked" by the schema's comment; carried as stored
  std::uint32_t spawn_count = 0;
  std::optional<UtcTime> last_spawn_at;
  std::optional<std::string> metadata;  // stored text, never parsed as JSON
};

template <>
struct RecordInfo<Environment> {
  static constexpr std::string_view name = "Environment";
  static constexpr auto fields = std::tuple{
      field<&Environment::id>("id"),
      field<&Environment::name>("name"),
      field<&Environment::mode>("mode"),
      field<&Environment::parent_environment_id>("parent_environment_id"),
      field<&Environment::created_at>("created_at"),
      field<&Environment::updated_at>("updated_at"),
      field<&Environment::status>("status"),
      field<&Environment::metadata>("metadata"),
  };
};

template <>
struct RecordInfo<AnchorRecord> {
  static constexpr std::string_view name = "AnchorRecord";
  static constexpr auto fields = std::tuple{
      field<&AnchorRecord::id>("id"),
      field<&AnchorRecord::tree_hash>("tree_hash"),
      field<&AnchorRecord::thread_id>("thread_id"),
      field<&AnchorRecord::environment_id>("environment_id"),
      field<&AnchorRecord::is_materialized>("is_materialized"),
      field<&AnchorRecord::created_at>("created_at"),
      field<&AnchorRecord::registered_at>("registered_at"),
      field<&AnchorRecord::registered_by>("registered_by"),
      field<&AnchorRecord::status>("status"),
      field<&AnchorRecord::spawn_count>("spawn_count"),
      field<&AnchorRecord::last_spawn_at>("last_spawn_at"),
      field<&AnchorRecord::metadata>("metadata"),
  };
};

}  // namespace zv
