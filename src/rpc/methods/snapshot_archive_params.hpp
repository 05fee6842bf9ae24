// Params records of the snapshot archive and unified bundle methods.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace zv {

struct ImportArchiveParams {
  std::string archive_path;
  std::string thread_id;
  std::optional<std::string> remote_snapshot_ref_id;
  std::optional<std::string> remote_environment_id;
};

template <>
struct RecordInfo<ImportArchiveParams> {
  static constexpr std::string_view name = "ImportArchiveParams";
  static constexpr auto fields = std::tuple{
      field<&ImportArchiveParams::archive_path>("archive_path"),
      field<&ImportArchiveParams::thread_id>("thread_id"),
      field<&ImportArchiveParams::remote_snapshot_ref_id>("remote_snapshot_ref_id"),
      field<&ImportArchiveParams::remote_environment_id>("remote_environment_id"),
  };
};

}  // namespace zv
