// Snapshot bundles: one snapshot's objects written by `git bundle create` into
// <archives>/<id>.bundle, and bundles unbundled into the shadow repository with a row for every
// snapshot reference they carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace zv {

struct ExportBundleResult {
  std::string bundle_path;  // the path as joined, as lossy UTF-8 text
  std::optional<std::string> base_snapshot_id;
};

template <>
struct RecordInfo<ExportBundleResult> {
  static constexpr std::string_view name = "ExportBundleResult";
  static constexpr auto fields = std::tuple{
      field<&ExportBundleResult::bundle_path>("bundle_path"),
      field<&ExportBundleResult::base_snapshot_id>("base_snapshot_id"),
  };
};

struct AddBundleResult {
  // (reference name, object id) of every reference the unbundle created, in git's order.
  std::vector<std::pair<std::string, std::string>> imported_refs;
  // The snapshot id of each of those references that names a snapshot, in the same order.
  std::vector<std::string> snapshot_ids;
};

// {"imported_refs":[[name, id], ...],"snapshot_ids":[...]}.
Json add_bundle_result_json(const AddBundleResult& result);

// Snapshot ids become file names in the archives directory. Ids the engine makes are UUIDs, but
// rows imported from other environments may carry any text, and a "/" (or an absolute id) would
// put the file elsewhere: InvalidOperation unless the id is one plain file name component.
VoidResult check_id_usable_as_file_name(const std::string& snapshot_id);

}  // namespace zv
