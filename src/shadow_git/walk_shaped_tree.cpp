#include "shadow_git/walk_shaped_tree.hpp"

#include <string>
#include <string_view>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/tree_builder.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

Result<bool> walk_shaped(git_repository* repo, const git_oid& id, const WalkRules& rules,
                         bool is_root) {
  git_tree* raw = nullptr;
  if (int rc = git_tree_lookup(&raw, repo, &id); rc < 0) return fail(git::last_error(rc));
  const git::TreePtr tree(raw);
  const std::size_t count = git_tree_entrycount(tree.get());
  // A folder holding no file is never written by the walk, so neither is its tree.
  if (count == 0 && !is_root) return false;
  std::string bytes;
  std::string_view last_name;
  bool last_is_tree = false;
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
    const std::string_view name = git_tree_entry_name(entry);
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    const bool is_tree = mode == GIT_FILEMODE_TREE;
    if (!is_tree && mode != GIT_FILEMODE_BLOB) return false;
    if (!is_ordinary_entry_name(name) || !is_valid_utf8(name)) return false;
    if (rules.ignore_name && rules.ignore_name(name)) return false;
    // Strictly in git's order: no name twice, nothing a writer would have sorted elsewhere.
    if (i > 0 && !git_entry_order_less(last_name, last_is_tree, name, is_tree)) return false;
    last_name = name;
    last_is_tree = is_tree;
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
