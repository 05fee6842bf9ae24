// Params of the snapshot methods that prune, check out, merge, browse and check snapshots. The
// `strategy` and `command` members hold any JSON value; it is read as its tagged choice only
// after the record itself has read, so a missing snapshot id is named first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"
#include "json/record.hpp"

namespace zv {

// The default-constructed value, with all three members empty, is what prune_snapshots uses when
// params are null, so a member added here must also mean "no filter" when empty. The two counts
// share a type and are passed to the domain by position, age first and keep count second, so
// swapping them would still compile.
struct PruneSnapshotsParams {
  std::optional<std::string> thread_id;
  std::optional<std::uint64_t> max_age_hours;
  std::optional<std::uint64_t> keep_count;
};
template <>
struct RecordInfo<PruneSnapshotsParams> {
  static constexpr std::string_view name = "PruneSnapshotsParams";
  // Tuple order is the position in the array form, and no member may be left off there: ["t1",
  // null, 5] sets thread_id to "t1", gives no age and sets keep_count to 5.
  static constexpr auto fields = std::tuple{
      field<&PruneSnapshotsParams::thread_id>("thread_id"),
      field<&PruneSnapshotsParams::max_age_hours>("max_age_hours"),
      field<&PruneSnapshotsParams::keep_count>("keep_count"),
  };
};

struct CheckoutSnapshotParams {
  std::string snapshot_id;
  // Read as a CheckoutStrategy, not the MergeStrategy that the merge and conflict params use.
  Json strategy;
};
template <>
struct RecordInfo<CheckoutSnapshotParams> {
  static constexpr std::string_view name = "CheckoutSnapshotParams";
  // A Json member can itself hold null, so its type alone does not say that the member must be
  // there; the required mark does.
  static constexpr auto fields = std::tuple{
      field<&CheckoutSnapshotParams::snapshot_id>("snapshot_id"),
      field<&CheckoutSnapshotParams::strategy>("strategy").required(),
  };
};

struct MergeSnapshotParams {
  std::string snapshot_id;
  Json strategy;
};
template <>
struct RecordInfo<MergeSnapshotParams> {
  static constexpr std::string_view name = "MergeSnapshotParams";
  static constexpr auto fields = std::tuple{
      field<&MergeSnapshotParams::snapshot_id>("snapshot_id"),
      field<&MergeSnapshotParams::strategy>("strategy").required(),
  };
};

// Has the same members as MergeSnapshotParams because check_snapshot_conflicts runs the same
// domain merge, with MergeWrite::ReportOnly in place of Apply. A strategy accepted by one method
// is therefore read the same way by the other.
struct CheckSnapshotConflictsParams {
  std::string snapshot_id;
  Json strategy;
};
template <>
struct RecordInfo<CheckSnapshotConflictsParams> {
  static constexpr std::string_view name = "CheckSnapshotConflictsParams";
  static constexpr auto fields = std::tuple{
      field<&CheckSnapshotConflictsParams::snapshot_id>("snapshot_id"),
      field<&CheckSnapshotConflictsParams::strategy>("strategy").required(),
  };
};

struct BrowseSnapshotParams {
  std::string snapshot_id;
  // Read as a BrowseCommand, which the domain receives together with the snapshot id.
  Json command;
};
template <>
struct RecordInfo<BrowseSnapshotParams> {
  static constexpr std::string_view name = "BrowseSnapshotParams";
  static constexpr auto fields = std::tuple{
      field<&BrowseSnapshotParams::snapshot_id>("snapshot_id"),
      field<&BrowseSnapshotParams::command>("command").required(),
  };
};

// Both ids are plain strings, so unlike the thread_id of the prune params this one cannot be
// omitted.
struct CheckRecoveryParams {
  std::string snapshot_id;
  std::string thread_id;
};
template <>
struct RecordInfo<CheckRecoveryParams> {
  static constexpr std::string_view name = "CheckRecoveryParams";
  static constexpr auto fields = std::tuple{
      field<&CheckRecoveryParams::snapshot_id>("snapshot_id"),
      field<&CheckRecoveryParams::thread_id>("thread_id"),
  };
};

// ---- results written by the methods themselves ----

struct DeleteResult {
  // Stays true in each answer: a failed delete returns its error before this record is built.
  bool deleted = true;
};
template <>
struct RecordInfo<DeleteResult> {
  static constexpr std::string_view name = "DeleteResult";
  static constexpr auto fields = std::tuple{field<&DeleteResult::deleted>("deleted")};
};

// merge_snapshot fills this by position, so member order matters. Swapping the two bools would
// still compile and report a clean merge as an applied one.
struct MergeSnapshotResult {
  std::string merged_tree_hash;  // "" when conflicted
  bool is_clean = false;
  Json conflicts;  // conflict objects, as conflict_detail_json writes them
  bool applied_to_workspace = false;
};
template <>
struct RecordInfo<MergeSnapshotResult> {
  static constexpr std::string_view name = "MergeSnapshotResult";
  static constexpr auto fields = std::tuple{
      field<&MergeSnapshotResult::merged_tree_hash>("merged_tree_hash"),
      field<&MergeSnapshotResult::is_clean>("is_clean"),
      field<&MergeSnapshotResult::conflicts>("conflicts"),
      field<&MergeSnapshotResult::applied_to_workspace>("applied_to_workspace"),
  };
};

// Also filled by position, but with the conflicts before the hash, unlike MergeSnapshotResult. The
// flag is the negation of the merge's clean flag: a clean merge gives has_conflicts false.
struct CheckConflictsResult {
  bool has_conflicts = false;
  Json conflicts;
  std::string merged_tree_hash;
};
template <>
struct RecordInfo<CheckConflictsResult> {
  static constexpr std::string_view name = "CheckConflictsResult";
  static constexpr auto fields = std::tuple{
      field<&CheckConflictsResult::has_conflicts>("has_conflicts"),
      field<&CheckConflictsResult::conflicts>("conflicts"),
      field<&CheckConflictsResult::merged_tree_hash>("merged_tree_hash"),
  };
};

}  // namespace zv
