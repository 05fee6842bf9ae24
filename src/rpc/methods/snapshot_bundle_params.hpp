// Params of the snapshot methods that move snapshots as bundles and commit them onto threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace zv {

// Has the same three members as ExportUnifiedBundleParams but is a separate type with its own
// RecordInfo, so a change to one does not reach the other.
struct ExportBundleParams {
  std::string snapshot_id;
  std::optional<bool> incremental;
  std::optional<std::string> base_snapshot_id;
};

template <>
struct RecordInfo<ExportBundleParams> {
  static constexpr std::string_view name = "ExportBundleParams";
  // The names given here are the keys of the object form, and the order gives the array positions:
  // snapshot_id 0, incremental 1, base_snapshot_id 2.
  static constexpr auto fields = std::tuple{
      field<&ExportBundleParams::snapshot_id>("snapshot_id"),
      field<&ExportBundleParams::incremental>("incremental"),
      field<&ExportBundleParams::base_snapshot_id>("base_snapshot_id"),
  };
};

struct AddBundleParams {
  std::string bundle_path;
};

template <>
struct RecordInfo<AddBundleParams> {
  static constexpr std::string_view name = "AddBundleParams";
  static constexpr auto fields = std::tuple{
      field<&AddBundleParams::bundle_path>("bundle_path"),
  };
};

struct AddCommitParams {
  std::string thread_id;
  std::string message;
  // A list, so one commit can name several snapshots; add_commit passes them on in the order
  // received.
  std::vector<std::string> snapshot_ids;
  std::optional<std::string> notes;
  std::optional<bool> commit_to_main_repo;
};

template <>
struct RecordInfo<AddCommitParams> {
  static constexpr std::string_view name = "AddCommitParams";
  // In the array form commit_to_main_repo is at position 4, so a caller without notes has to put
  // null at position 3, which reads as absent.
  static constexpr auto fields = std::tuple{
      field<&AddCommitParams::thread_id>("thread_id"),
      field<&AddCommitParams::message>("message"),
      field<&AddCommitParams::snapshot_ids>("snapshot_ids"),
      field<&AddCommitParams::notes>("notes"),
      field<&AddCommitParams::commit_to_main_repo>("commit_to_main_repo"),
  };
};

}  // namespace zv
