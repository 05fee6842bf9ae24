// Reading a snapshot's tree without touching the workspace or writing any object.
#include "domains/snapshot_domain.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "util/utf8.hpp"

namespace zv {

Json browse_result_json(const BrowseResult& result) {
  if (const auto* file = std::get_if<FileContent>(&result)) {
    return Json{{"content", file->content}, {"path", file->path}, {"type", "fileContent"}};
  }
  Json entries = Json::array();
  for (const auto& [name, is_dir] : std::get<DirectoryListing>(result).entries) {
    entries.push_back(Json::array({name, is_dir}));
  }
  return Json{{"entries", std::move(entries)}, {"type", "directoryListing"}};
}

Result<BrowseResult> SnapshotDomain::browse_snapshot(const std::string& snapshot_id,
                                                     const BrowseCommand& command) const {
  const std::string tree = ZV_TRY(get_tree_hash_for_snapshot(snapshot_id));
  if (const auto* read = std::get_if<BrowseReadFile>(&command)) {
    const std::string bytes = ZV_TRY(snapshot_manager_->get_file_at_snapshot(tree, read->path));
    // A file that is not text still reads, its ill-formed sequences replaced.
    return FileContent{read->path, lossy_utf8(bytes)};
  }
  const auto& list = std::get<BrowseListDirectory>(command);
  return DirectoryListing{
      ZV_TRY(snapshot_manager_->list_directory_at_snapshot(tree, list.path.value_or(".")))};
}

}  // namespace zv
