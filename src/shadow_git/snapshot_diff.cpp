/*
 * Compares two snapshot trees by path and object id, then renders each changed file as unified
 * diff text. Two sorted file sets give the added, deleted and common paths, and the common ones
 * are narrowed to those whose ids differ. The full diff builds on that result and reads blobs only
 * for the paths it names. Functions taking a ShadowRepository lock it themselves, and the lock is
 * not re-entrant, so call them outside any with_repo body; those taking a raw git_repository or
 * git_tree run inside one.
 */
#include "shadow_git/snapshot_diff.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/line_diff.hpp"
#include "shadow_git/tree_builder.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

// Lines end after "\n" only; a lone "\r" stays inside its line. A last line may lack the "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\nb" gives "a\n" and "b"; "a\n" gives
  // one line, with no empty one after it; empty text gives none.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// A hunk range: "start,count", "start" alone for one line, "<line before>,0" when empty.
std::string range_text(std::size_t start, std::size_t count) {
  // `start` counts from 0, so it equals the number of lines before the range: 4 with count 0
  // prints "4,0", with count 1 "5", with count 3 "5,3".
  if (count == 0) return fmt::format("{},0", start);
  if (count == 1) return fmt::format("{}", start + 1);
  return fmt::format("{},{}", start + 1, count);
}

void append_line(std::string& out, char sign, std::string_view line) {
  out.push_back(sign);
  out.append(line);
  // The marker text opens with the newline the line lacks, so the marker lands on a row of its
  // own. The empty test must come first, since back() on an empty view is undefined.
  if (line.empty() || line.back() != '\n') out.append("\n\\ No newline at end of file\n");
}

}  // namespace

std::string snapshot_unified_diff(std::string_view old_text, std::string_view new_text,
                                  std::string_view old_name, std::string_view new_name) {
  const auto old_lines = split_lines(old_text);
  const auto new_lines = split_lines(new_text);
  // Lines keep their "\n", so a last line "a" and a last line "a\n" count as different.
  const auto script = line_diff::edit_script(old_lines, new_lines);
  const auto hunks = line_diff::group_hunks(script, 3);
  if (hunks.empty()) return {};

  std::string out = fmt::format("--- {}\n+++ {}\n", old_name, new_name);
  for (const auto& hunk : hunks) {
    out += fmt::format("@@ -{} +{} @@\n", range_text(hunk.old_start, hunk.old_count),
                       range_text(hunk.new_start, hunk.new_count));
    // The script holds only the kind of each step, so these two cursors find the text: Keep moves
    // both, Delete the old one, Insert the new one.
    std::size_t old_at = hunk.old_start, new_at = hunk.new_start;
    for (std::size_t i = hunk.begin; i < hunk.end; ++i) {
      switch (script[i]) {
        case line_diff::Edit::Keep:
          append_line(out, ' ', old_lines[old_at++]);
          ++new_at;
          break;
        case line_diff::Edit::Delete:
          append_line(out, '-', old_lines[old_at++]);
          break;
        case line_diff::Edit::Insert:
          append_line(out, '+', new_lines[new_at++]);
          break;
      }
    }
  }
  return out;
}

Result<git_oid> entry_id_at(const git_tree* tree, const std::string& path) {
  git_tree_entry* raw = nullptr;
  if (int rc = git_tree_entry_bypath(&raw, tree, path.c_str()); rc < 0) {
    return fail(git::last_error(rc));
  }
  git::TreeEntryPtr entry(raw);
  // The id lives inside the entry, so it is copied out before `entry` frees it on return.
  return *git_tree_entry_id(entry.get());
}

Result<std::string> read_blob(git_repository* repo, const git_oid& id) {
  git_blob* raw_blob = nullptr;
  if (int rc = git_blob_lookup(&raw_blob, repo, &id); rc < 0) return fail(git::last_error(rc));
  git::BlobPtr blob(raw_blob);
  // Built from pointer and size, so zero bytes in the content survive; the copy is needed because
  // the buffer goes with the blob.
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                     static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

Result<std::string> read_blob_at_path(git_repository* repo, const git_tree* tree,
                                      const std::string& path) {
  const git_oid id = ZV_TRY(entry_id_at(tree, path));
  return read_blob(repo, id);
}

Result<git::TreePtr> lookup_tree(git_repository* repo, const git_oid& id) {
  git_tree* raw = nullptr;
  if (int rc = git_tree_lookup(&raw, repo, &id); rc < 0) return fail(git::last_error(rc));
  return git::TreePtr(raw);
}

Result<std::set<std::string>> tree_file_set(const ShadowRepository& repo, const git_oid& id) {
  return repo.with_repo([&](git_repository* r) -> Result<std::set<std::string>> {
    auto files = ZV_TRY(list_tree_files(r, id));
    // The set gives the sorted order that the set algorithms in compare_tree_paths require.
    return std::set<std::string>(std::make_move_iterator(files.begin()),
                                 std::make_move_iterator(files.end()));
  });
}

namespace {

// Whether the entries at `path` in both trees name the same object.
Result<bool> same_object_at(const git_tree* a, const git_tree* b, const std::string& path) {
  const git_oid id_a = ZV_TRY(entry_id_at(a, path));
  const git_oid id_b = ZV_TRY(entry_id_at(b, path));
  return git_oid_equal(&id_a, &id_b) != 0;
}

}  // namespace

Result<TreePathChanges> compare_tree_paths(const ShadowRepository& repo, const std::string& from,
                                           const std::string& to) {
  const git_oid from_id = ZV_TRY(git::parse_tree_id(from));
  const git_oid to_id = ZV_TRY(git::parse_tree_id(to));
  const auto from_files = ZV_TRY(tree_file_set(repo, from_id));
  const auto to_files = ZV_TRY(tree_file_set(repo, to_id));

  TreePathChanges changes;
  std::vector<std::string> common;
  // From {a, b} to {b, c}: c is added, a is deleted, and b is common, to be checked by id below.
  std::set_difference(to_files.begin(), to_files.end(), from_files.begin(), from_files.end(),
                      std::back_inserter(changes.added));
  std::set_difference(from_files.begin(), from_files.end(), to_files.begin(), to_files.end(),
                      std::back_inserter(changes.deleted));
  std::set_intersection(from_files.begin(), from_files.end(), to_files.begin(), to_files.end(),
                        std::back_inserter(common));
  ZV_TRY(repo.with_repo([&](git_repository* r) -> VoidResult {
    const auto from_tree = ZV_TRY(lookup_tree(r, from_id));
    const auto to_tree = ZV_TRY(lookup_tree(r, to_id));
    for (auto& path : common) {
      if (!ZV_TRY(same_object_at(from_tree.get(), to_tree.get(), path))) {
        // Moving out of `common` is fine as each path is visited once; its order carries over, so
        // `modified` stays sorted.
        changes.modified.push_back(std::move(path));
      }
    }
    return {};
  }));
  return changes;
}

Result<SnapshotDiff> diff_snapshot_trees(const ShadowRepository& repo, const std::string& from,
                                         const std::string& to) {
  // Must finish before the with_repo below, because it takes the same lock.
  auto changes = ZV_TRY(compare_tree_paths(repo, from, to));
  SnapshotDiff diff{
      from, to, std::move(changes.added), std::move(changes.modified), std::move(changes.deleted),
      {}};
  const git_oid from_id = ZV_TRY(git::parse_tree_id(from));
  const git_oid to_id = ZV_TRY(git::parse_tree_id(to));
  ZV_TRY(repo.with_repo([&](git_repository* r) -> VoidResult {
    const auto from_tree = ZV_TRY(lookup_tree(r, from_id));
    const auto to_tree = ZV_TRY(lookup_tree(r, to_id));
    for (const auto& path : diff.modified) {
      const auto old_bytes = ZV_TRY(read_blob_at_path(r, from_tree.get(), path));
      const auto new_bytes = ZV_TRY(read_blob_at_path(r, to_tree.get(), path));
      // `modified` was decided by id but the diff compares converted text, so a path whose two
      // versions convert alike keeps an entry with an empty text.
      diff.diffs[path] =
          snapshot_unified_diff(lossy_utf8(old_bytes), lossy_utf8(new_bytes), path, path);
    }
    for (const auto& path : diff.added) {
      const auto bytes = ZV_TRY(read_blob_at_path(r, to_tree.get(), path));
      // The empty old side has no lines, so a new file of two lines gets "@@ -0,0 +1,2 @@". An
      // added empty file has no hunks and maps to "".
      diff.diffs[path] = snapshot_unified_diff("", lossy_utf8(bytes), "/dev/null", path);
    }
    for (const auto& path : diff.deleted) {
      const auto bytes = ZV_TRY(read_blob_at_path(r, from_tree.get(), path));
      diff.diffs[path] = snapshot_unified_diff(lossy_utf8(bytes), "", path, "/dev/null");
    }
    return {};
  }));
  return diff;
}

}  // namespace zv
