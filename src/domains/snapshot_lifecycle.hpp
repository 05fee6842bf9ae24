// The choices and results of the snapshot operations that remove, bring back, merge, browse and
// check snapshots: how to check out, which trees to merge, what to read from a tree.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "json/tagged_choice.hpp"
#include "shadow_git/merge.hpp"

namespace zv {

// ---- checkout ----

// Restore the snapshot as it is.
struct CheckoutRevert {};
// Take a safety snapshot for the agent run first, then restore.
struct CheckoutReplace {
  std::string agent_run_id;
};
using CheckoutStrategy = std::variant<CheckoutRevert, CheckoutReplace>;

template <>
struct RecordInfo<CheckoutRevert> {
  static constexpr std::string_view name = "Revert";
  static constexpr auto fields = std::tuple{};
};
template <>
struct RecordInfo<CheckoutReplace> {
  static constexpr std::string_view name = "Replace";
  static constexpr auto fields = std::tuple{
      field<&CheckoutReplace::agent_run_id>("agent_run_id"),
  };
};
template <>
struct TaggedChoiceInfo<CheckoutStrategy> {
  static constexpr std::string_view name = "CheckoutStrategy";
  static constexpr std::array<std::string_view, 2> words = {"revert", "replace"};
};

struct CheckoutResult {
  std::string restored_tree_hash;
  std::optional<std::string> safety_snapshot_id;
};
template <>
struct RecordInfo<CheckoutResult> {
  static constexpr std::string_view name = "CheckoutResult";
  static constexpr auto fields = std::tuple{
      field<&CheckoutResult::restored_tree_hash>("restored_tree_hash"),
      field<&CheckoutResult::safety_snapshot_id>("safety_snapshot_id"),
  };
};

// ---- pruning ----

struct PruneResult {
  std::size_t pruned_count = 0;
  std::vector<std::string> pruned_ids;  // oldest first
};
template <>
struct RecordInfo<PruneResult> {
  static constexpr std::string_view name = "PruneResult";
  static constexpr auto fields = std::tuple{
      field<&PruneResult::pruned_count>("pruned_count"),
      field<&PruneResult::pruned_ids>("pruned_ids"),
  };
};

// ---- merge ----

// Carry the change from the base snapshot to the snapshot into the current workspace.
struct MergeToCurrentCode {
  std::string base_snapshot_id;
};
// Join the snapshot with the change from the base snapshot to the other snapshot.
struct MergeWithBaseSnapshot {
  std::string other_snapshot_id;
  std::string base_snapshot_id;
};
using MergeStrategy = std::variant<MergeToCurrentCode, MergeWithBaseSnapshot>;

template <>
struct RecordInfo<MergeToCurrentCode> {
  static constexpr std::string_view name = "ToCurrentCode";
  static constexpr auto fields = std::tuple{
      field<&MergeToCurrentCode::base_snapshot_id>("base_snapshot_id"),
  };
};
template <>
struct RecordInfo<MergeWithBaseSnapshot> {
  static constexpr std::string_view name = "WithBaseSnapshot";
  static constexpr auto fields = std::tuple{
      field<&MergeWithBaseSnapshot::other_snapshot_id>("other_snapshot_id"),
      field<&MergeWithBaseSnapshot::base_snapshot_id>("base_snapshot_id"),
  };
};
template <>
struct TaggedChoiceInfo<MergeStrategy> {
  static constexpr std::string_view name = "MergeStrategy";
  static constexpr std::array<std::string_view, 2> words = {"toCurrentCode", "withBaseSnapshot"};
};

// Whether a clean merge onto the current workspace is written into it.
enum class MergeWrite { Apply, ReportOnly };

struct MergeOutcome {
  MergeResult merge;
  bool applied_to_workspace = false;
};

// ---- browsing ----

struct BrowseReadFile {
  std::string path;
};
struct BrowseListDirectory {
  std::optional<std::string> path;  // the root when absent
};
using BrowseCommand = std::variant<BrowseReadFile, BrowseListDirectory>;

template <>
struct RecordInfo<BrowseReadFile> {
  static constexpr std::string_view name = "ReadFile";
  static constexpr auto fields = std::tuple{field<&BrowseReadFile::path>("path")};
};
template <>
struct RecordInfo<BrowseListDirectory> {
  static constexpr std::string_view name = "ListDirectory";
  static constexpr auto fields = std::tuple{field<&BrowseListDirectory::path>("path")};
};
template <>
struct TaggedChoiceInfo<BrowseCommand> {
  static constexpr std::string_view name = "BrowseCommand";
  static constexpr std::array<std::string_view, 2> words = {"readFile", "listDirectory"};
};

struct DirectoryListing {
  std::vector<std::pair<std::string, bool>> entries;  // (name, is directory), in tree order
};
struct FileContent {
  std::string path;     // as asked for
  std::string content;  // the bytes as text, ill-formed sequences replaced
};
using BrowseResult = std::variant<DirectoryListing, FileContent>;

// {"entries":[[name,is_dir],...],"type":"directoryListing"} or
// {"content":..,"path":..,"type":"fileContent"}.
Json browse_result_json(const BrowseResult& result);

// ---- recovery check ----

struct RecoveryCheck {
  bool recoverable = false;
  std::vector<std::string> recoverable_files;
  std::vector<std::string> other_thread_changes;
  std::size_t total_changes = 0;
};
template <>
struct RecordInfo<RecoveryCheck> {
  static constexpr std::string_view name = "RecoveryCheck";
  static constexpr auto fields = std::tuple{
      field<&RecoveryCheck::recoverable>("recoverable"),
      field<&RecoveryCheck::recoverable_files>("recoverable_files"),
      field<&RecoveryCheck::other_thread_changes>("other_thread_changes"),
      field<&RecoveryCheck::total_changes>("total_changes"),
  };
};

}  // namespace zv
