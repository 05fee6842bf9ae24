// Params of the snapshot methods that move snapshots between environments as bundles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace zv {

struct ExportBundleParams {
  std::string snapshot_id;
  std::optional<bool> incremental;
  std::optional<std::string> base_snapshot_id;
};

template <>
struct RecordInfo<ExportBundleParams> {
  static constexpr std::string_view name = "ExportBundleParams";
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

}  // namespace zv
