// One recorded snapshot: a workspace tree in the shadow repository (a row of `snapshots`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"
#include "storage/time_codec.hpp"
#include "util/time.hpp"

namespace zv {

// The record covers the first five columns of `snapshots`; the snapshot engine sets the others
// (git_ref, thread_id, tags, deleted_at) with statements of its own.
struct Snapshot {
  std::string id;
  std::string tree_hash;
  UtcTime created_at{};
  std::optional<std::string> agent_run_id;
  std::optional<std::string> description;

  // New id, created now, no agent run and no description (callers fill those before inserting).
  static Snapshot make(std::string tree_hash);
};

template <>
struct RecordInfo<Snapshot> {
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto fields = std::tuple{
      field<&Snapshot::id>("id"),
      field<&Snapshot::tree_hash>("tree_hash"),
      field<&Snapshot::created_at>("created_at"),
      field<&Snapshot::agent_run_id>("agent_run_id"),
      field<&Snapshot::description>("description"),
  };
};

}  // namespace zv
