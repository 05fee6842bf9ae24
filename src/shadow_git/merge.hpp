// Carrying a portable change set onto another line of work: the change set is applied to the
// base tree's files ("theirs"), then git's three-way merge joins it with "ours" over the base.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "json/json.hpp"
#include "shadow_git/portable_change_set.hpp"
#include "shadow_git/shadow_repository.hpp"

namespace zv {

struct ConflictDetail {
  std::string path;
  std::string conflict_type;  // "add/add", "delete/modify", "modify/delete", "content", "unknown"
  // Each side's text; none when the side is absent, unreadable or not UTF-8.
  std::optional<std::string> ancestor_content;
  std::optional<std::string> ours_content;
  std::optional<std::string> theirs_content;
};

struct MergeResult {
  std::string tree;  // the merged tree when clean, else ""
  std::vector<ConflictDetail> conflicts;
  bool clean = false;
};

// The JSON object of a conflict: its five members, nulls included.
Json conflict_detail_json(const ConflictDetail& conflict);

// The name of a conflict by which of its three sides are present.
const char* conflict_type_for(bool ancestor, bool ours, bool theirs);

// Writes "theirs" (base + `changes`, which stays in the repository whatever follows) and merges
// it with `ours` over `base`. A conflicted merge is a success with `clean` false and no tree.
Result<MergeResult> merge_trees_three_way(const ShadowRepository& repo, const std::string& base,
                                          const std::string& ours,
                                          const PortableChangeset& changes);

}  // namespace zv
