#include "shadow_git/index_tree.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/tree_builder.hpp"

namespace zv {
namespace {

// The index's entries, sorted by path, taken folder by folder: every path below one folder
// follows the one before it.
class IndexFolders {
 public:
  IndexFolders(git_repository* repo, git_index* index)
      : repo_(repo), index_(index), count_(git_index_entrycount(index)) {}

  // Writes the folder of the entries from the next one on whose paths start with `prefix`
  // ("" or ending in "/"). None when one of its names is used twice.
  Result<std::optional<git_oid>> write(std::string_view prefix) {
    TreeObjectWriter writer(repo_);
    std::vector<std::string_view> names;
    while (next_ < count_) {
      const git_index_entry* entry = git_index_get_byindex(index_, next_);
      const std::string_view path = entry->path;
      if (!path.starts_with(prefix)) break;
      const std::string_view rest = path.substr(prefix.size());
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) {
        ZV_TRY(writer.add(rest, entry->id, static_cast<git_filemode_t>(entry->mode)));
        names.push_back(rest);
        ++next_;
        continue;
      }
      const std::optional<git_oid> folder =
          ZV_TRY(write(path.substr(0, prefix.size() + slash + 1)));
      if (!folder) return std::optional<git_oid>();
      ZV_TRY(writer.add(rest.substr(0, slash), *folder, GIT_FILEMODE_TREE));
      names.push_back(rest.substr(0, slash));
    }
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
      return std::optional<git_oid>();
    }
    return std::optional<git_oid>(ZV_TRY(writer.write()));
  }

 private:
  git_repository* repo_;
  git_index* index_;
  std::size_t count_;
  std::size_t next_ = 0;
};

}  // namespace

Result<git_oid> write_index_tree(git_repository* repo, git_index* index) {
  IndexFolders folders(repo, index);
  if (auto tree = ZV_TRY(folders.write(""))) return *tree;
  git_oid tree;
  ZV_TRY(git::check(git_index_write_tree_to(&tree, index, repo)));
  return tree;
}

}  // namespace zv
