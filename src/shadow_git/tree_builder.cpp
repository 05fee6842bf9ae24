#include "shadow_git/tree_builder.hpp"

#include "shadow_git/git_handles.hpp"
#include "util/utf8.hpp"

namespace zv {

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  if (!path.empty() && path.front() == '/') {
    out.emplace_back("/");
    pos = 1;
  }
  bool first = out.empty();
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    // A "." survives only as the very first component of a relative path.
    if (!part.empty() && (part != "." || first)) out.emplace_back(part);
    if (!part.empty()) first = false;
    pos = end + 1;
  }
  return out;
}

NestedTreeBuilder::EntryMap* NestedTreeBuilder::parent_for(
    const std::vector<std::string>& components) {
  EntryMap* map = &root_;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    auto [it, inserted] = map->try_emplace(components[i], TreeEntry{EntryMap{}});
    auto* dir = std::get_if<EntryMap>(&it->second.node);
    if (dir == nullptr) return nullptr;  // runs through a file: the new file is dropped
    map = dir;
  }
  return map;
}

VoidResult NestedTreeBuilder::insert_components(const std::vector<std::string>& components,
                                                std::string_view content) {
  if (components.empty()) return {};
  EntryMap* parent = parent_for(components);
  if (parent == nullptr) return {};
  git_oid blob = ZV_TRY(git::write_blob_if_missing(repo_, content));
  (*parent)[components.back()] = TreeEntry{blob};
  return {};
}

VoidResult NestedTreeBuilder::insert_file(const std::filesystem::path& path,
                                          std::string_view content) {
  return insert_components(path_components(path.native()), content);
}

VoidResult NestedTreeBuilder::insert_file(std::string_view path, std::string_view content) {
  return insert_components(path_components(path), content);
}

void NestedTreeBuilder::insert_blob(std::string_view path, const git_oid& blob) {
  auto components = path_components(path);
  if (components.empty()) return;
  EntryMap* parent = parent_for(components);
  if (parent != nullptr) (*parent)[components.back()] = TreeEntry{blob};
}

Result<std::string> NestedTreeBuilder::write_entries(const EntryMap& map) {
  git_treebuilder* raw = nullptr;
  if (int rc = git_treebuilder_new(&raw, repo_, nullptr); rc < 0) return fail(git::last_error(rc));
  git::TreeBuilderPtr builder(raw);
  for (const auto& [name, entry] : map) {
    git_oid oid;
    git_filemode_t mode;
    if (const auto* dir = std::get_if<NestedTreeBuilder::EntryMap>(&entry.node)) {
      std::string sub = ZV_TRY(write_entries(*dir));
      git_oid_fromstr(&oid, sub.c_str());
      mode = GIT_FILEMODE_TREE;
    } else {
      oid = std::get<git_oid>(entry.node);
      mode = GIT_FILEMODE_BLOB;
    }
    if (int rc = git_treebuilder_insert(nullptr, builder.get(), name.c_str(), &oid, mode); rc < 0) {
      return fail(git::last_error(rc));
    }
  }
  git_oid tree;
  if (int rc = git_treebuilder_write(&tree, builder.get()); rc < 0) {
    return fail(git::last_error(rc));
  }
  return git::to_hex(tree);
}

Result<std::vector<std::string>> list_tree_files(git_repository* repo, const git_oid& tree_id) {
  git_tree* raw = nullptr;
  if (int rc = git_tree_lookup(&raw, repo, &tree_id); rc < 0) return fail(git::last_error(rc));
  git::TreePtr tree(raw);
  std::vector<std::string> out;
  ZV_TRY(list_tree_recursive(repo, tree.get(), "", out));
  return out;
}

VoidResult list_tree_recursive(git_repository* repo, const git_tree* tree,
                               const std::string& prefix, std::vector<std::string>& out) {
  const std::size_t count = git_tree_entrycount(tree);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    std::string name = git_tree_entry_name(entry);
    if (!is_valid_utf8(name)) name.clear();
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    switch (git_tree_entry_type(entry)) {
      case GIT_OBJECT_TREE: {
        git_tree* raw = nullptr;
        if (int rc = git_tree_lookup(&raw, repo, git_tree_entry_id(entry)); rc < 0) {
          return fail(git::last_error(rc));
        }
        git::TreePtr sub(raw);
        ZV_TRY(list_tree_recursive(repo, sub.get(), path, out));
        break;
      }
      case GIT_OBJECT_BLOB:
        out.push_back(std::move(path));
        break;
      default:
        break;  // submodule commits and anything else
    }
  }
  return {};
}

}  // namespace zv
