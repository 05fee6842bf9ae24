/*
 * Applies a change set to a base tree by one of two routes and returns the new root tree's id in
 * hex. The short route arranges the changes as a tree of edits keyed by path component, checks
 * that the base would come through a rebuild unaltered, then walks base and edits together,
 * reusing the ids of entries no edit reaches. When that yields none, the long route loads every
 * base file, changes the list and builds it all again. Both must settle clashes between files and
 * folders alike.
 */
#include "shadow_git/theirs_tree.hpp"

#include <git2.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/object_writer.hpp"
#include "shadow_git/snapshot_diff.hpp"
#include "shadow_git/tree_builder.hpp"

namespace zv {
namespace {

// What the change set does at one path, and below it.
struct PathEdit {
  enum class File { Untouched, Written, Removed };
  File file = File::Untouched;
  // A view into the change set, which must outlive the edits.
  std::string_view content;  // for Written
  // Map nodes never move, so pointers to them stay valid and a tree writer can hold views of the
  // keys.
  std::map<std::string, PathEdit, std::less<>> below;
};

// The path's edit node, made on the way; none when a component is not an ordinary name (the
// rebuild would read such a path in its own way).
PathEdit* edit_at(PathEdit& root, std::string_view path) {
  PathEdit* node = &root;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (!is_ordinary_entry_name(name)) return nullptr;
    // An existing node is kept, so "a/b" and "a/c" share the node "a", which stays Untouched
    // unless "a" itself is written or deleted.
    node = &node->below.try_emplace(std::string(name)).first->second;
    if (end == path.size()) return node;
    start = end + 1;
  }
}

// Every write, then every deletion, as the rebuild applies them to its list of files.
std::optional<PathEdit> edits_of(const PortableChangeset& changes) {
  PathEdit root;
  for (const auto& change : changes.changes) {
    PathEdit* node = edit_at(root, change.path);
    if (node == nullptr) return std::nullopt;
    node->file = PathEdit::File::Written;
    node->content = change.content;
  }
  for (const auto& path : changes.deleted) {
    // A path both written and deleted ends as Removed; nodes below it keep their own edits.
    PathEdit* node = edit_at(root, path);
    if (node == nullptr) return std::nullopt;
    node->file = PathEdit::File::Removed;
  }
  return root;
}

// Writes the folder `base` (none: a folder the base lacks) with `edits` applied, reusing every
// entry they do not reach. None when the folder ends up empty, which the rebuild leaves out.
Result<std::optional<git_oid>> write_updated(git_repository* repo, const git_tree* base,
                                             const PathEdit& edits, bool is_root) {
  TreeObjectWriter writer(repo);
  const std::size_t count = base != nullptr ? git_tree_entrycount(base) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(base, i);
    const std::string_view name = git_tree_entry_name(entry);
    // The second loop decides these names; adding them here too could give the tree two entries of
    // one name.
    if (edits.below.contains(name)) continue;
    ZV_TRY(
        writer.add(name, *git_tree_entry_id(entry), git_tree_entry_type(entry) == GIT_OBJECT_TREE));
  }
  for (const auto& [name, edit] : edits.below) {
    const git_tree_entry* entry =
        base != nullptr ? git_tree_entry_byname(base, name.c_str()) : nullptr;
    const bool base_folder = entry != nullptr && git_tree_entry_type(entry) == GIT_OBJECT_TREE;
    // A file on the path keeps whatever the change set puts below it out of the tree.
    if (edit.file == PathEdit::File::Written) {
      const git_oid blob = ZV_TRY(git::write_blob_if_missing(repo, edit.content));
      ZV_TRY(writer.add(name, blob, false));
      continue;
    }
    // A write to "a/b" where the base has a file "a" is dropped and "a" stays, as in the rebuild.
    // Deleting "a" in the same change set lets the folder be made.
    if (edit.file == PathEdit::File::Untouched && entry != nullptr && !base_folder) {
      ZV_TRY(writer.add(name, *git_tree_entry_id(entry), false));
      continue;
    }
    // Only a deletion gets here, and it names a folder: the rebuild erases exact file paths, so
    // the folder stays as it is.
    if (base_folder && edit.below.empty()) {
      ZV_TRY(writer.add(name, *git_tree_entry_id(entry), true));
      continue;
    }
    git::TreePtr folder;
    if (base_folder) folder = ZV_TRY(lookup_tree(repo, *git_tree_entry_id(entry)));
    // A deleted file ends here too: with no base folder and nothing below, the call returns none
    // and no entry is added. A folder that loses its last file vanishes the same way, level by
    // level.
    const std::optional<git_oid> written = ZV_TRY(write_updated(repo, folder.get(), edit, false));
    if (written) ZV_TRY(writer.add(name, *written, true));
  }
  if (writer.empty() && !is_root) return std::optional<git_oid>();
  return std::optional<git_oid>(ZV_TRY(writer.write()));
}

Result<std::map<std::string, std::string>> read_all_files(git_repository* repo,
                                                          const git_oid& tree_id) {
  const auto paths = ZV_TRY(list_tree_files(repo, tree_id));
  const auto tree = ZV_TRY(lookup_tree(repo, tree_id));
  std::map<std::string, std::string> files;
  for (const auto& path : paths) files[path] = ZV_TRY(read_blob_at_path(repo, tree.get(), path));
  return files;
}

}  // namespace

Result<std::string> rebuild_theirs_tree(const ShadowRepository& repo, const git_oid& base,
                                        const PortableChangeset& changes) {
  auto files = ZV_TRY(repo.with_repo([&](git_repository* r) { return read_all_files(r, base); }));
  for (const auto& change : changes.changes) files[change.path] = change.content;
  for (const auto& path : changes.deleted) files.erase(path);
  return repo.with_repo_mut([&](git_repository* r) -> Result<std::string> {
    NestedTreeBuilder builder(r);
    // The map's order puts "a" before "a/b", so a file is in place before paths through it arrive
    // and are dropped.
    for (const auto& [path, content] : files) {
      ZV_TRY(builder.insert_file(std::string_view(path), content));
    }
    return builder.write();
  });
}

Result<std::optional<std::string>> update_theirs_tree(const ShadowRepository& repo,
                                                      const git_oid& base,
                                                      const PortableChangeset& changes) {
  const std::optional<PathEdit> edits = edits_of(changes);
  if (!edits) return std::optional<std::string>();
  return repo.with_repo_mut([&](git_repository* r) -> Result<std::optional<std::string>> {
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, r, &base) < 0) return std::optional<std::string>();
    const git::TreePtr tree(raw);
    // Must pass before anything is written: the update copies entry ids unread, which matches the
    // rebuild only for such a base.
    if (!rebuilds_unchanged(r, tree.get())) return std::optional<std::string>();
    // For the root the result always holds an id, if only that of an empty tree.
    const std::optional<git_oid> written = ZV_TRY(write_updated(r, tree.get(), *edits, true));
    return std::optional<std::string>(git::to_hex(*written));
  });
}

Result<std::string> write_theirs_tree(const ShadowRepository& repo, const git_oid& base,
                                      const PortableChangeset& changes) {
  // Only none leads to the rebuild; an error from the update is returned as it is.
  if (auto updated = ZV_TRY(update_theirs_tree(repo, base, changes))) return *updated;
  return rebuild_theirs_tree(repo, base, changes);
}

}  // namespace zv
