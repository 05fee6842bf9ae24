// Method group of the fifteen camelCase snapshot methods. Each reads its own params record (an
// object by member name, or an array holding exactly one element per member, null for an absent
// one) and answers with a JSON object whose keys come out in byte order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace zv {

class SnapshotDomain;

struct CreateSnapshotParams {
  std::string agent_run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
};

template <>
struct RecordInfo<CreateSnapshotParams> {
  static constexpr std::string_view name = "CreateSnapshotParams";
  static constexpr auto fields = std::tuple{
      field<&CreateSnapshotParams::agent_run_id>("agent_run_id"),
      field<&CreateSnapshotParams::thread_id>("thread_id"),
      field<&CreateSnapshotParams::description>("description"),
      field<&CreateSnapshotParams::tags>("tags"),
  };
};

// The params of the methods that name one snapshot.
struct SnapshotIdParam {
  std::string snapshot_id;
};

template <>
struct RecordInfo<SnapshotIdParam> {
  static constexpr std::string_view name = "SnapshotIdParam";
  static constexpr auto fields = std::tuple{
      field<&SnapshotIdParam::snapshot_id>("snapshot_id"),
  };
};

class SnapshotMethods {
 public:
  explicit SnapshotMethods(std::shared_ptr<const SnapshotDomain> domain);

  Result<Json> create_snapshot(Json params) const;
  Result<Json> delete_snapshot(Json params) const;
  Result<Json> prune_snapshots(Json params) const;
  Result<Json> checkout_snapshot(Json params) const;
  Result<Json> merge_snapshot(Json params) const;
  Result<Json> check_snapshot_conflicts(Json params) const;
  Result<Json> browse_snapshot(Json params) const;
  Result<Json> check_snapshot_recovery(Json params) const;
  Result<Json> add_commit(Json params) const;
  Result<Json> export_snapshot_bundle(Json params) const;
  Result<Json> add_snapshot_bundle(Json params) const;
  Result<Json> export_unified_bundle(Json params) const;
  Result<Json> import_unified_bundle(Json params) const;
  Result<Json> create_snapshot_archive(Json params) const;
  Result<Json> import_snapshot_archive(Json params) const;

 private:
  std::shared_ptr<const SnapshotDomain> domain_;
};

}  // namespace zv
