#include "shadow_git/portable_change_set.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/snapshot_diff.hpp"
#include "shadow_git/tree_builder.hpp"

namespace zv {

Result<PortableChangeset> generate_portable_changeset(const ShadowRepository& repo,
                                                      const std::string& base,
                                                      const std::string& target) {
  const git_oid base_id = ZV_TRY(git::parse_tree_id(base));
  const git_oid target_id = ZV_TRY(git::parse_tree_id(target));
  const auto base_files = ZV_TRY(tree_file_set(repo, base_id));
  const auto target_files = ZV_TRY(tree_file_set(repo, target_id));

  PortableChangeset out{base, {}, {}};
  std::vector<std::string> added, common;
  std::set_difference(target_files.begin(), target_files.end(), base_files.begin(),
                      base_files.end(), std::back_inserter(added));
  std::set_difference(base_files.begin(), base_files.end(), target_files.begin(),
                      target_files.end(), std::back_inserter(out.deleted));
  std::set_intersection(base_files.begin(), base_files.end(), target_files.begin(),
                        target_files.end(), std::back_inserter(common));

  ZV_TRY(repo.with_repo([&](git_repository* r) -> VoidResult {
    const auto base_tree = ZV_TRY(lookup_tree(r, base_id));
    const auto target_tree = ZV_TRY(lookup_tree(r, target_id));
    for (const auto& path : added) {
      auto content = ZV_TRY(read_blob_at_path(r, target_tree.get(), path));
      out.changes.push_back(FileChange{path, std::move(content), FileChangeKind::Added});
    }
    for (const auto& path : common) {
      const git_oid in_base = ZV_TRY(entry_id_at(base_tree.get(), path));
      const git_oid in_target = ZV_TRY(entry_id_at(target_tree.get(), path));
      if (git_oid_equal(&in_base, &in_target)) continue;
      auto content = ZV_TRY(read_blob_at_path(r, target_tree.get(), path));
      out.changes.push_back(FileChange{path, std::move(content), FileChangeKind::Modified});
    }
    return {};
  }));
  return out;
}

}  // namespace zv
