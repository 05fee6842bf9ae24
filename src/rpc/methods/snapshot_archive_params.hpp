// Params records of the snapshot archive and unified bundle methods.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace zv {

// The archive path and the thread are plain strings, while the two remote ids may be left out.
struct ImportArchiveParams {
  std::string archive_path;
  std::string thread_id;
  std::optional<std::string> remote_snapshot_ref_id;
  std::optional<std::string> remote_environment_id;
};

template <>
struct RecordInfo<ImportArchiveParams> {
  static constexpr std::string_view name = "ImportArchiveParams";
  // In the array form the order decides: archive_path 0, thread_id 1, remote_snapshot_ref_id 2,
  // remote_environment_id 3. Reordering the fields would change the meaning of such requests.
  static constexpr auto fields = std::tuple{
      field<&ImportArchiveParams::archive_path>("archive_path"),
      field<&ImportArchiveParams::thread_id>("thread_id"),
      field<&ImportArchiveParams::remote_snapshot_ref_id>("remote_snapshot_ref_id"),
      field<&ImportArchiveParams::remote_environment_id>("remote_environment_id"),
  };
};

struct ExportUnifiedBundleParams {
  std::string snapshot_id;
  // Kept optional so that the member can be left out; export_unified_bundle then takes it as
  // false.
  std::optional<bool> incremental;
  std::optional<std::string> base_snapshot_id;
};

template <>
struct RecordInfo<ExportUnifiedBundleParams> {
  static constexpr std::string_view name = "ExportUnifiedBundleParams";
  // An array that gives base_snapshot_id at position 2 must also fill position 1, where null reads
  // as an absent incremental.
  static constexpr auto fields = std::tuple{
      field<&ExportUnifiedBundleParams::snapshot_id>("snapshot_id"),
      field<&ExportUnifiedBundleParams::incremental>("incremental"),
      field<&ExportUnifiedBundleParams::base_snapshot_id>("base_snapshot_id"),
  };
};

struct ImportUnifiedBundleParams {
  std::string bundle_path;
};

template <>
struct RecordInfo<ImportUnifiedBundleParams> {
  static constexpr std::string_view name = "ImportUnifiedBundleParams";
  // With a single field, the array form is an array with the path as its first element.
  static constexpr auto fields = std::tuple{
      field<&ImportUnifiedBundleParams::bundle_path>("bundle_path"),
  };
};

}  // namespace zv
