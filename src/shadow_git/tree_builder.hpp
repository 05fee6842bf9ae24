// Nested git trees from flat (path, content) lists, and the flat file list of a tree. Callers
// hold the repository lock (with_repo_mut to build, with_repo to list).
#pragma once

#include <git2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "shadow_git/git_handles.hpp"

namespace zv {

// Splits a path the way the platform's path type does: repeated separators collapse, an inner
// "." disappears, a leading "/" is the component "/", a leading "." stays, ".." stays.
std::vector<std::string> path_components(std::string_view path);

// Collects the entries of one tree object and writes it. Entries with ordinary names are
// formatted here in git's order and written as raw bytes, so no entry's object is opened again
// (every id handed in names an object already in the repository). The first name that is not
// ordinary hands this tree to libgit2's own tree builder, which accepts or refuses it, and every
// later entry of the tree, exactly as a tree built there alone would.
class TreeObjectWriter {
 public:
  explicit TreeObjectWriter(git_repository* repo) : repo_(repo) {}

  // Adds one entry; a Git error when libgit2 refuses its name. `name` must outlive the writer.
  VoidResult add(std::string_view name, const git_oid& id, bool is_tree);
  bool empty() const { return items_.empty() && !library_; }
  Result<git_oid> write();

 private:
  struct Item {
    std::string_view name;
    git_oid id;
    bool is_tree;
  };
  VoidResult insert_into_library(const Item& item);

  git_repository* repo_;
  std::vector<Item> items_;
  git::TreeBuilderPtr library_;
};

class NestedTreeBuilder {
 public:
  // One node: a file (the id of its already written blob) or a directory of child nodes.
  struct TreeEntry;
  using EntryMap = std::map<std::string, TreeEntry>;
  struct TreeEntry {
    std::variant<git_oid, EntryMap> node;
  };

  explicit NestedTreeBuilder(git_repository* repo) : repo_(repo) {}

  // Adds one file. The blob is written at once (if missing) and only its id is kept, so the
  // builder never holds more than one file's bytes. A file replaces any node of its name; a
  // path through an existing file, and an empty path, add nothing (and write nothing).
  VoidResult insert_file(const std::filesystem::path& path, std::string_view content);
  VoidResult insert_file(std::string_view path, std::string_view content);
  // Adds a file whose blob is already in the repository (it must be: the tree write does not
  // look it up).
  void insert_blob(std::string_view path, const git_oid& blob);

  // Writes every directory bottom-up and returns the root tree's id (40 lower-case hex).
  Result<std::string> write() { return write_entries(root_); }
  Result<std::string> write_entries(const EntryMap& map);

 private:
  // Where a file at `components` would go, or null when the path runs through a file.
  EntryMap* parent_for(const std::vector<std::string>& components);
  VoidResult insert_components(const std::vector<std::string>& components,
                               std::string_view content);

  git_repository* repo_;
  EntryMap root_;
};

// One file of a tree: its path ("/"-separated) and its blob.
struct TreeFile {
  std::string path;
  git_oid blob;
};

// Every file below the tree `tree_id` (depth first, in stored order); submodule entries are
// skipped and a name that is not valid UTF-8 becomes "".
Result<std::vector<TreeFile>> list_tree_blobs(git_repository* repo, const git_oid& tree_id);
// The paths of the same files.
Result<std::vector<std::string>> list_tree_files(git_repository* repo, const git_oid& tree_id);

}  // namespace zv
