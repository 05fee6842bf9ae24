// Results of the snapshot archive operations: a snapshot's tree written as <archives>/<id>.tar.gz,
// and an archive unpacked into the workspace between a safety reference and a new snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace zv {

struct CreateArchiveResult {
  std::string archive_path;  // as lossy UTF-8 text
  std::uint64_t file_count = 0;
};

template <>
struct RecordInfo<CreateArchiveResult> {
  static constexpr std::string_view name = "CreateArchiveResult";
  static constexpr auto fields = std::tuple{
      field<&CreateArchiveResult::archive_path>("archive_path"),
      field<&CreateArchiveResult::file_count>("file_count"),
  };
};

struct ImportArchiveResult {
  std::string snapshot_id;
  std::string tree_hash;
  // Only a reference names the workspace as it was before the unpack; it has no row.
  std::string previous_snapshot_id;
};

template <>
struct RecordInfo<ImportArchiveResult> {
  static constexpr std::string_view name = "ImportArchiveResult";
  static constexpr auto fields = std::tuple{
      field<&ImportArchiveResult::snapshot_id>("snapshot_id"),
      field<&ImportArchiveResult::tree_hash>("tree_hash"),
      field<&ImportArchiveResult::previous_snapshot_id>("previous_snapshot_id"),
  };
};

}  // namespace zv
