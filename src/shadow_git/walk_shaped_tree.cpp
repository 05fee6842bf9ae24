#include "shadow_git/walk_shaped_tree.hpp"

#include <string>
#include <string_view>
#include <unordered_set>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/tree_names.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

// What orders an entry among its siblings: git compares names as bytes, a folder's as if it
// ended in "/".
std::string order_key(std::string_view name, bool is_tree) {
  std::string key(name);
  if (is_tree) key += '/';
  return key;
}

Result<bool> walk_shaped(git_repository* repo, const git_oid& id, const WalkRules& rules,
                         bool is_root) {
  git_tree* raw = nullptr;
  if (int rc = git_tree_lookup(&raw, repo, &id); rc < 0) return fail(git::last_error(rc));
  const git::TreePtr tree(raw);
  const std::size_t count = git_tree_entrycount(tree.get());
  // A folder holding no file is never written by the walk, so neither is its tree.
  if (count == 0 && !is_root) return false;
  std::string bytes;
  std::string last_key;
  std::unordered_set<std::string_view> names;
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
    const std::string_view name = git_tree_entry_name(entry);
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    const bool is_tree = mode == GIT_FILEMODE_TREE;
    if (!is_tree && mode != GIT_FILEMODE_BLOB) return false;
    // Names the walk's tree writer formats itself: it hands any other to libgit2's builder.
    if (!is_writable_tree_component(name) || name.find('/') != std::string_view::npos) {
      return false;
    }
    if (!is_valid_utf8(name) || (rules.ignore_name && rules.ignore_name(name))) return false;
    // Strictly in git's order, and no name twice: as a writer sorts what a folder holds.
    std::string key = order_key(name, is_tree);
    if (i > 0 && !(last_key < key)) return false;
    if (!names.insert(name).second) return false;
    last_key = std::move(key);
    const git_oid* child = git_tree_entry_id(entry);
    if (is_tree && !ZV_TRY(walk_shaped(repo, *child, rules, false))) return false;
    bytes += is_tree ? "40000 " : "100644 ";
    bytes += name;
    bytes += '\0';
    bytes.append(reinterpret_cast<const char*>(child->id), GIT_OID_RAWSZ);
  }
  git_oid formatted;
  ZV_TRY(git::check(git_odb_hash(&formatted, bytes.data(), bytes.size(), GIT_OBJECT_TREE)));
  return git_oid_equal(&formatted, &id) != 0;
}

}  // namespace

Result<bool> is_walk_shaped_tree(git_repository* repo, const git_oid& tree_id,
                                 const WalkRules& rules) {
  return walk_shaped(repo, tree_id, rules, true);
}

}  // namespace zv
