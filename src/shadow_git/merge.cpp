/*
 * Applies a change set to a base tree, joins the outcome with another tree through libgit2's
 * merge, and turns what stays unsettled into plain records. Control enters at
 * merge_trees_three_way, which parses the ids, has the changed tree written and then runs
 * merge_three under one exclusive acquisition. That step ends either in a written tree or in the
 * records list_conflicts builds from the merged index, whose texts and names come from side_text
 * and entry_path. The index lives only for that call, so the records hold copies and no pointers
 * into it.
 */
#include "shadow_git/merge.hpp"

#include <git2.h>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/index_tree.hpp"
#include "shadow_git/snapshot_diff.hpp"
#include "shadow_git/theirs_tree.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

using ConflictIteratorPtr =
    std::unique_ptr<git_index_conflict_iterator,
                    git::Deleter<git_index_conflict_iterator, git_index_conflict_iterator_free>>;

std::optional<std::string> side_text(git_repository* repo, const git_index_entry* entry) {
  if (entry == nullptr) return std::nullopt;
  git_blob* raw = nullptr;
  if (git_blob_lookup(&raw, repo, &entry->id) < 0) return std::nullopt;
  git::BlobPtr blob(raw);
  // The raw content belongs to the blob and goes away with it, hence the copy. Taking the length
  // from the blob rather than from a terminator keeps text with zero bytes whole.
  std::string bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                    static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::string entry_path(const git_index_entry* ancestor, const git_index_entry* ours,
                       const git_index_entry* theirs) {
  // Our name wins, then theirs, then the ancestor's. With ours deleted and theirs edited, the path
  // is the one theirs has; the ancestor's serves only when both sides are gone.
  const git_index_entry* named = ours != nullptr ? ours : theirs != nullptr ? theirs : ancestor;
  std::string path = named != nullptr && named->path != nullptr ? named->path : "";
  // A name that is not UTF-8 becomes empty, but the conflict itself is still listed.
  if (!is_valid_utf8(path)) path.clear();
  return path;
}

Result<std::vector<ConflictDetail>> list_conflicts(git_repository* repo, git_index* index) {
  git_index_conflict_iterator* raw = nullptr;
  if (int rc = git_index_conflict_iterator_new(&raw, index); rc < 0) {
    return fail(git::last_error(rc));
  }
  ConflictIteratorPtr iterator(raw);
  std::vector<ConflictDetail> conflicts;
  // A failing step is skipped; libgit2 does not advance past it, so a step that keeps failing
  // must not hold the walk forever.
  std::size_t failed_steps = 0;
  // The count covers failures over the whole walk and is not reset by a good step. With 3 entries
  // the limit is 4, so the fifth failure ends the loop.
  const std::size_t max_failed_steps = git_index_entrycount(index) + 1;
  while (true) {
    const git_index_entry* ancestor = nullptr;
    const git_index_entry* ours = nullptr;
    const git_index_entry* theirs = nullptr;
    const int rc = git_index_conflict_next(&ancestor, &ours, &theirs, iterator.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) {
      if (++failed_steps > max_failed_steps) break;
      continue;
    }
    conflicts.push_back(
        ConflictDetail{entry_path(ancestor, ours, theirs),
                       conflict_type_for(ancestor != nullptr, ours != nullptr, theirs != nullptr),
                       side_text(repo, ancestor), side_text(repo, ours), side_text(repo, theirs)});
  }
  return conflicts;
}

Result<MergeResult> merge_three(git_repository* repo, const git_oid& base_id,
                                const git_oid& ours_id, const git_oid& theirs_id) {
  const auto base = ZV_TRY(lookup_tree(repo, base_id));
  const auto ours = ZV_TRY(lookup_tree(repo, ours_id));
  const auto theirs = ZV_TRY(lookup_tree(repo, theirs_id));
  // The defaults keep rename detection on; the normal favour records conflicts instead of
  // settling them for one side.
  git_merge_options options;
  ZV_TRY(git::check(git_merge_options_init(&options, GIT_MERGE_OPTIONS_VERSION)));
  options.file_favor = GIT_MERGE_FILE_FAVOR_NORMAL;
  git_index* raw_index = nullptr;
  if (int rc = git_merge_trees(&raw_index, repo, base.get(), ours.get(), theirs.get(), &options);
      rc < 0) {
    return fail(git::last_error(rc));
  }
  git::IndexPtr index(raw_index);

  MergeResult result;
  // A git tree has no place for the several stages of a conflicted path, so a tree is written only
  // from an index without conflicts.
  if (!git_index_has_conflicts(index.get())) {
    const git_oid merged = ZV_TRY(write_index_tree(repo, index.get()));
    result.tree = git::to_hex(merged);
    result.clean = true;
    return result;
  }
  result.conflicts = ZV_TRY(list_conflicts(repo, index.get()));
  return result;
}

}  // namespace

const char* conflict_type_for(bool ancestor, bool ours, bool theirs) {
  // Without an ancestor only two present sides have a name of their own; a lone side gives
  // "unknown".
  if (!ancestor) return ours && theirs ? "add/add" : "unknown";
  if (ours && theirs) return "content";
  // The name reads ours first: ancestor and ours present with theirs missing gives
  // "modify/delete", the mirror case "delete/modify".
  if (ours) return "modify/delete";
  if (theirs) return "delete/modify";
  return "unknown";
}

Json conflict_detail_json(const ConflictDetail& c) {
  const auto text_or_null = [](const std::optional<std::string>& t) {
    // The test is for presence, not for length: an empty file gives "" while a missing side gives
    // null.
    return t ? Json(*t) : Json(nullptr);
  };
  return Json{{"path", c.path},
              {"conflict_type", c.conflict_type},
              {"ancestor_content", text_or_null(c.ancestor_content)},
              {"ours_content", text_or_null(c.ours_content)},
              {"theirs_content", text_or_null(c.theirs_content)}};
}

Result<MergeResult> merge_trees_three_way(const ShadowRepository& repo, const std::string& base,
                                          const std::string& ours,
                                          const PortableChangeset& changes) {
  const git_oid base_id = ZV_TRY(git::parse_tree_id(base));
  const std::string theirs = ZV_TRY(write_theirs_tree(repo, base_id, changes));

  const git_oid base_again = ZV_TRY(git::parse_tree_id(base));
  const git_oid ours_id = ZV_TRY(git::parse_tree_id(ours));
  const git_oid theirs_id = ZV_TRY(git::parse_tree_id(theirs));
  // One exclusive acquisition: the merge itself writes the merged blobs.
  return repo.with_repo_mut(
      [&](git_repository* r) { return merge_three(r, base_again, ours_id, theirs_id); });
}

}  // namespace zv
