/*
 * Turns paths and blobs into stored git trees and reads trees back as flat file lists. Paths are
 * split into components and gathered in nested maps, which are written deepest first because a
 * folder's entry needs the id of its finished tree. Each tree passes through a writer that formats
 * the entries itself until it meets a name or mode it does not handle, and from then on leaves
 * that tree to libgit2. The same formatting, hashed without being stored, tells whether an
 * existing tree would be rebuilt to the same id.
 */
#include "shadow_git/tree_builder.hpp"

#include <algorithm>
#include <cstring>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/object_writer.hpp"
#include "shadow_git/tree_names.hpp"
#include "util/utf8.hpp"

namespace zv {
// A "/" would read as a path separator, and a NUL ends the name inside a tree object, so neither
// can be part of a name.
bool is_ordinary_entry_name(std::string_view name) {
  return is_writable_tree_component(name) && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

namespace {

// Git's entry order: bytes compared as if every tree's name ended in "/".
template <class Item>
bool git_entry_less(const Item& a, const Item& b) {
  // With a file "a.b" and a folder "a", the first byte ties and "." (0x2e) meets "/" (0x2f), so
  // "a.b" comes first. Were "a" a file, its "\0" would put it first.
  const std::size_t common = std::min(a.name.size(), b.name.size());
  if (int c = std::memcmp(a.name.data(), b.name.data(), common); c != 0) return c < 0;
  const auto next = [common](const Item& item) -> unsigned char {
    // Unsigned, to agree with memcmp: a signed char would sort bytes from 0x80 up before ASCII.
    if (item.name.size() > common) return static_cast<unsigned char>(item.name[common]);
    return item.is_tree ? '/' : '\0';
  };
  return next(a) < next(b);
}

// The mode as git writes it, for the modes libgit2 takes; none for any other.
const char* mode_text(git_filemode_t mode) {
  // Each text ends in the space that parts mode from name and is at most 7 bytes long, which the
  // size estimate in object_bytes relies on. The folder mode has no leading zero; adding one would
  // change every tree id.
  switch (mode) {
    case GIT_FILEMODE_TREE:
      return "40000 ";
    case GIT_FILEMODE_BLOB:
      return "100644 ";
    case GIT_FILEMODE_BLOB_EXECUTABLE:
      return "100755 ";
    case GIT_FILEMODE_LINK:
      return "120000 ";
    case GIT_FILEMODE_COMMIT:
      return "160000 ";
    default:
      return nullptr;
  }
}

}  // namespace

VoidResult TreeObjectWriter::insert_into_library(const Item& item) {
  // The view need not end in a NUL, and libgit2 takes a C string.
  const std::string name(item.name);
  return git::check(
      git_treebuilder_insert(nullptr, library_.get(), name.c_str(), &item.id, item.mode));
}

VoidResult TreeObjectWriter::add(std::string_view name, const git_oid& id, bool is_tree) {
  return add(name, id, is_tree ? GIT_FILEMODE_TREE : GIT_FILEMODE_BLOB);
}

VoidResult TreeObjectWriter::add(std::string_view name, const git_oid& id, git_filemode_t mode) {
  const Item item{name, id, mode, mode == GIT_FILEMODE_TREE};
  if (!library_ && is_ordinary_entry_name(name) && mode_text(mode) != nullptr) {
    items_.push_back(item);
    return {};
  }
  // Earlier entries are replayed into libgit2's builder and the list is emptied, so an entry is
  // held in one place only. The switch is final for this tree: later ordinary names go to the
  // library as well.
  if (!library_) {
    git_treebuilder* raw = nullptr;
    ZV_TRY(git::check(git_treebuilder_new(&raw, repo_, nullptr)));
    library_.reset(raw);
    for (const Item& earlier : items_) ZV_TRY(insert_into_library(earlier));
    items_.clear();
  }
  return insert_into_library(item);
}

Result<git_oid> TreeObjectWriter::write() {
  if (library_) {
    git_oid tree;
    ZV_TRY(git::check(git_treebuilder_write(&tree, library_.get())));
    return tree;
  }
  const std::string bytes = object_bytes();
  git_odb* raw_odb = nullptr;
  // This hands out a reference of its own, which the handle below releases.
  ZV_TRY(git::check(git_repository_odb(&raw_odb, repo_)));
  const git::OdbPtr odb(raw_odb);
  return git::write_object(odb.get(), bytes, GIT_OBJECT_TREE);
}

// None once libgit2's builder has taken over, since the entries are then no longer held here.
std::optional<git_oid> TreeObjectWriter::id_without_writing() {
  if (library_) return std::nullopt;
  const std::string bytes = object_bytes();
  git_oid tree;
  // Cannot fail for a tree: the type is valid and nothing is allocated.
  git_odb_hash(&tree, bytes.data(), bytes.size(), GIT_OBJECT_TREE);
  return tree;
}

// Sorts the entries in place, so callers may add them in any order. Names are still read here
// through the views given to add.
std::string TreeObjectWriter::object_bytes() {
  std::sort(items_.begin(), items_.end(), git_entry_less<Item>);
  std::string bytes;
  std::size_t size = 0;
  // The 8 is the longest mode text (7) and the NUL after the name: a file "a.txt" takes 5 + 8 + 20
  // = 33 bytes, a folder one less than reserved.
  for (const Item& item : items_) size += item.name.size() + 8 + GIT_OID_RAWSZ;
  bytes.reserve(size);
  for (const Item& item : items_) {
    bytes += mode_text(item.mode);
    bytes += item.name;
    bytes += '\0';
    bytes.append(reinterpret_cast<const char*>(item.id.id), GIT_OID_RAWSZ);
  }
  return bytes;
}

// For example "/a//./b/" gives "/", "a", "b"; "./a" gives ".", "a"; an empty path gives nothing.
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

// Makes missing folders on the way and leaves out the last component, so a single name yields the
// root. A null return has added nothing: a file can only be met inside folders that already
// existed. The pointer stays valid while other nodes are added, as map nodes do not move.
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
  // Looked up before the blob is written, so a dropped file leaves no object behind.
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
  TreeObjectWriter writer(repo_);
  // The map runs in plain byte order, which differs from git's for folders; the writer sorts
  // again. Its keys outlive the writer, as the writer's views need.
  for (const auto& [name, entry] : map) {
    if (const auto* dir = std::get_if<NestedTreeBuilder::EntryMap>(&entry.node)) {
      std::string sub = ZV_TRY(write_entries(*dir));
      git_oid oid;
      // The result needs no check: the text comes from to_hex.
      git_oid_fromstr(&oid, sub.c_str());
      ZV_TRY(writer.add(name, oid, true));
    } else {
      ZV_TRY(writer.add(name, std::get<git_oid>(entry.node), false));
    }
  }
  return git::to_hex(ZV_TRY(writer.write()));
}

namespace {

VoidResult list_tree_recursive(git_repository* repo, const git_tree* tree,
                               const std::string& prefix, std::vector<TreeFile>& out) {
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
        // Executables and symbolic links are blobs too and are listed without their mode, so a
        // tree rebuilt from this list has them as plain files.
        out.push_back(TreeFile{std::move(path), *git_tree_entry_id(entry)});
        break;
      default:
        break;  // submodule commits and anything else
    }
  }
  return {};
}

std::optional<git::TreePtr> subtree(git_repository* repo, const git_tree_entry* entry) {
  git_tree* raw = nullptr;
  if (git_tree_lookup(&raw, repo, git_tree_entry_id(entry)) < 0) return std::nullopt;
  return git::TreePtr(raw);
}

bool rebuilds_unchanged_below(git_repository* repo, const git_tree* tree, bool is_root) {
  const std::size_t count = git_tree_entrycount(tree);
  // A rebuild starts from files, so it would lose an empty folder; an empty root comes out the
  // same.
  if (count == 0 && !is_root) return false;
  TreeObjectWriter writer(repo);
  std::vector<std::string_view> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    const std::string_view name = git_tree_entry_name(entry);
    // The raw mode, because the usual accessor normalises old variants such as 100664 and would
    // hide a difference from the rebuild's 100644.
    const git_filemode_t mode = git_tree_entry_filemode_raw(entry);
    const bool is_tree = mode == GIT_FILEMODE_TREE;
    if (!is_tree && mode != GIT_FILEMODE_BLOB) return false;
    // The listing blanks names that are not UTF-8, so a rebuild could not keep them.
    if (!is_ordinary_entry_name(name) || !is_valid_utf8(name)) return false;
    if (!writer.add(name, *git_tree_entry_id(entry), is_tree)) return false;
    names.push_back(name);
    // Each folder is compared with its own id, so a flaw at any depth refuses the whole tree.
    if (is_tree) {
      const auto sub = subtree(repo, entry);
      if (!sub || !rebuilds_unchanged_below(repo, sub->get(), false)) return false;
    }
  }
  // A file and a folder of one name are both canonical entries, yet the rebuild keeps one.
  std::sort(names.begin(), names.end());
  // Sorted by bytes because git's order can part equal names: file "a", file "a.b", folder "a".
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return false;
  // Catches what the entry checks cannot see, such as entries stored out of order or a folder mode
  // written "040000", which parses to the same number.
  const std::optional<git_oid> id = writer.id_without_writing();
  return id && git_oid_equal(&*id, git_tree_id(tree));
}

}  // namespace

bool rebuilds_unchanged(git_repository* repo, const git_tree* tree) {
  return rebuilds_unchanged_below(repo, tree, true);
}

Result<std::vector<TreeFile>> list_tree_blobs(git_repository* repo, const git_oid& tree_id) {
  git_tree* raw = nullptr;
  if (int rc = git_tree_lookup(&raw, repo, &tree_id); rc < 0) return fail(git::last_error(rc));
  git::TreePtr tree(raw);
  std::vector<TreeFile> out;
  ZV_TRY(list_tree_recursive(repo, tree.get(), "", out));
  return out;
}

Result<std::vector<std::string>> list_tree_files(git_repository* repo, const git_oid& tree_id) {
  std::vector<TreeFile> files = ZV_TRY(list_tree_blobs(repo, tree_id));
  std::vector<std::string> out;
  out.reserve(files.size());
  for (auto& file : files) out.push_back(std::move(file.path));
  return out;
}

}  // namespace zv
