/*
 * Works out which files were added, modified or deleted between two trees and gathers the new
 * contents. generate_portable_changeset first tries changeset_by_folders, which walks both trees
 * together and skips equal subtrees; when that yields no value, changeset_by_listing compares the
 * full path lists instead. Both routes judge a file by its blob id alone and give the same order:
 * added files by path, then modified files by path, with deleted paths sorted in their own list.
 * The folder walk first collects paths and blob ids in TreeChanges, and contents are read only
 * after it has finished.
 */
#include "shadow_git/portable_change_set.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/snapshot_diff.hpp"
#include "shadow_git/tree_builder.hpp"

namespace zv {
namespace {

// A file of the change set, with its blob in the target.
struct ChangedFile {
  std::string path;
  git_oid blob;
};

// The walk appends to these lists as it meets entries, so they are not in path order until
// changeset_by_folders sorts them.
struct TreeChanges {
  std::vector<ChangedFile> added;
  std::vector<ChangedFile> modified;
  std::vector<std::string> deleted;
};

// The root has an empty prefix, and a slash put after it would give "/a" where the listing has
// "a".
std::string join(const std::string& prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
}

// Whatever is not a tree counts as a file here; the walk relies on rebuilds_unchanged having been
// asked about both trees beforehand.
bool is_folder(const git_tree_entry* entry) {
  return git_tree_entry_type(entry) == GIT_OBJECT_TREE;
}

// Every file below the folder `entry` (or the file itself), as a path below `path`.
Result<std::vector<TreeFile>> files_at(git_repository* repo, const git_tree_entry* entry,
                                       const std::string& path) {
  if (!is_folder(entry)) return std::vector<TreeFile>{TreeFile{path, *git_tree_entry_id(entry)}};
  std::vector<TreeFile> files = ZV_TRY(list_tree_blobs(repo, *git_tree_entry_id(entry)));
  // The listing starts at the folder's own tree, so its paths lack the folder: for `path` "src",
  // "a/b.txt" becomes "src/a/b.txt".
  for (auto& file : files) file.path = path + "/" + file.path;
  return files;
}

// Keeps the blob id next to the path so that the content can be read later without looking the
// path up again.
VoidResult add_all(git_repository* repo, const git_tree_entry* entry, const std::string& path,
                   std::vector<ChangedFile>& out) {
  for (auto& file : ZV_TRY(files_at(repo, entry, path))) {
    out.push_back(ChangedFile{std::move(file.path), file.blob});
  }
  return {};
}

VoidResult delete_all(git_repository* repo, const git_tree_entry* entry, const std::string& path,
                      std::vector<std::string>& out) {
  for (auto& file : ZV_TRY(files_at(repo, entry, path))) out.push_back(std::move(file.path));
  return {};
}

// What differs between two folders whose names are each used once: a folder both hold as the
// same tree is not entered.
VoidResult compare_folders(git_repository* repo, const git_tree* base, const git_tree* target,
                           const std::string& prefix, TreeChanges& out) {
  // The first pass goes over the base and settles names found there, including those the target
  // shares; the second pass then has only names new in the target left to add.
  for (std::size_t i = 0; i < git_tree_entrycount(base); ++i) {
    const git_tree_entry* in_base = git_tree_entry_byindex(base, i);
    const char* name = git_tree_entry_name(in_base);
    const std::string path = join(prefix, name);
    const git_tree_entry* in_target = git_tree_entry_byname(target, name);
    if (in_target == nullptr) {
      ZV_TRY(delete_all(repo, in_base, path, out.deleted));
      continue;
    }
    // A tree's id is computed from its entries, so equal ids mean equal contents all the way down
    // and the subtree can be skipped. For a file, a difference in mode alone is not reported.
    if (git_oid_equal(git_tree_entry_id(in_base), git_tree_entry_id(in_target))) continue;
    if (is_folder(in_base) && is_folder(in_target)) {
      const auto base_folder = ZV_TRY(lookup_tree(repo, *git_tree_entry_id(in_base)));
      const auto target_folder = ZV_TRY(lookup_tree(repo, *git_tree_entry_id(in_target)));
      ZV_TRY(compare_folders(repo, base_folder.get(), target_folder.get(), path, out));
    } else if (!is_folder(in_base) && !is_folder(in_target)) {
      out.modified.push_back(ChangedFile{path, *git_tree_entry_id(in_target)});
    } else {
      // A name that changed between file and folder cannot be a modification. If file "a" became a
      // folder holding "a/b", then "a" is deleted and "a/b" is added.
      ZV_TRY(delete_all(repo, in_base, path, out.deleted));
      ZV_TRY(add_all(repo, in_target, path, out.added));
    }
  }
  for (std::size_t i = 0; i < git_tree_entrycount(target); ++i) {
    const git_tree_entry* in_target = git_tree_entry_byindex(target, i);
    const char* name = git_tree_entry_name(in_target);
    if (git_tree_entry_byname(base, name) == nullptr) {
      ZV_TRY(add_all(repo, in_target, join(prefix, name), out.added));
    }
  }
  return {};
}

// The change set by listing every file of both trees and comparing them path by path.
Result<PortableChangeset> changeset_by_listing(const ShadowRepository& repo,
                                               const std::string& base, const git_oid& base_id,
                                               const git_oid& target_id) {
  const auto base_files = ZV_TRY(tree_file_set(repo, base_id));
  const auto target_files = ZV_TRY(tree_file_set(repo, target_id));

  PortableChangeset out{base, {}, {}};
  std::vector<std::string> added, common;
  // The set algorithms need both ranges sorted by `<` and keep that order in their output. With
  // base {a, b} and target {b, c}, `added` gets c, `out.deleted` gets a and `common` gets b.
  std::set_difference(target_files.begin(), target_files.end(), base_files.begin(),
                      base_files.end(), std::back_inserter(added));
  std::set_difference(base_files.begin(), base_files.end(), target_files.begin(),
                      target_files.end(), std::back_inserter(out.deleted));
  std::set_intersection(base_files.begin(), base_files.end(), target_files.begin(),
                        target_files.end(), std::back_inserter(common));

  ZV_TRY(repo.with_repo([&](git_repository* r) -> VoidResult {
    const auto base_tree = ZV_TRY(lookup_tree(r, base_id));
    const auto target_tree = ZV_TRY(lookup_tree(r, target_id));
    // Added files go in before the common ones are looked at, which gives the order
    // PortableChangeset promises without a later sort.
    for (const auto& path : added) {
      auto content = ZV_TRY(read_blob_at_path(r, target_tree.get(), path));
      out.changes.push_back(FileChange{path, std::move(content), FileChangeKind::Added});
    }
    for (const auto& path : common) {
      const git_oid in_base = ZV_TRY(entry_id_at(base_tree.get(), path));
      const git_oid in_target = ZV_TRY(entry_id_at(target_tree.get(), path));
      // Being in both trees says nothing about content; the ids decide, and the blob is read only
      // when they differ.
      if (git_oid_equal(&in_base, &in_target)) continue;
      auto content = ZV_TRY(read_blob_at_path(r, target_tree.get(), path));
      out.changes.push_back(FileChange{path, std::move(content), FileChangeKind::Modified});
    }
    return {};
  }));
  return out;
}

// The same change set by comparing the trees folder by folder, reading only the changed files;
// none unless both trees hold plain files and folders only, each name once (otherwise the
// listing's own reading of paths decides).
Result<std::optional<PortableChangeset>> changeset_by_folders(const ShadowRepository& repo,
                                                              const std::string& base,
                                                              const git_oid& base_id,
                                                              const git_oid& target_id) {
  return repo.with_repo([&](git_repository* r) -> Result<std::optional<PortableChangeset>> {
    auto base_tree = lookup_tree(r, base_id);
    auto target_tree = lookup_tree(r, target_id);
    // A tree that cannot be looked up is no error at this point: it gives no value, and the caller
    // goes on to the listing.
    if (!base_tree || !target_tree || !rebuilds_unchanged(r, base_tree->get()) ||
        !rebuilds_unchanged(r, target_tree->get())) {
      return std::optional<PortableChangeset>();
    }
    TreeChanges changes;
    ZV_TRY(compare_folders(r, base_tree->get(), target_tree->get(), "", changes));
    const auto by_path = [](const ChangedFile& a, const ChangedFile& b) { return a.path < b.path; };
    // The walk does not add in path order. If the target gains "z/n" in an existing folder "z" and
    // a new file "b", the first pass adds "z/n" before the second adds "b"; sorting puts "b"
    // first, as the listing would.
    std::sort(changes.added.begin(), changes.added.end(), by_path);
    std::sort(changes.modified.begin(), changes.modified.end(), by_path);
    std::sort(changes.deleted.begin(), changes.deleted.end());

    PortableChangeset out{base, {}, std::move(changes.deleted)};
    out.changes.reserve(changes.added.size() + changes.modified.size());
    // The contents are read under the same with_repo call as the walk, and one blob that cannot be
    // read fails the whole change set.
    for (auto& file : changes.added) {
      out.changes.push_back(
          FileChange{std::move(file.path), ZV_TRY(read_blob(r, file.blob)), FileChangeKind::Added});
    }
    for (auto& file : changes.modified) {
      out.changes.push_back(FileChange{std::move(file.path), ZV_TRY(read_blob(r, file.blob)),
                                       FileChangeKind::Modified});
    }
    return std::optional<PortableChangeset>(std::move(out));
  });
}

}  // namespace

Result<PortableChangeset> generate_portable_changeset(const ShadowRepository& repo,
                                                      const std::string& base,
                                                      const std::string& target) {
  const git_oid base_id = ZV_TRY(git::parse_tree_id(base));
  const git_oid target_id = ZV_TRY(git::parse_tree_id(target));
  // Only a missing value leads to the listing. An error from the folder walk is returned at once
  // and not retried the other way.
  if (auto by_folders = ZV_TRY(changeset_by_folders(repo, base, base_id, target_id))) {
    return std::move(*by_folders);
  }
  return changeset_by_listing(repo, base, base_id, target_id);
}

}  // namespace zv
