// What a restore finds in the workspace before it changes anything, from one walk of it on a
// pool of threads: the files the tree lacks, and the tree's files already standing where the
// tree puts them (with their blob when the stat cache vouches for it).
#pragma once

#include <git2.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "shadow_git/stat_cache.hpp"
#include "shadow_git/workspace_walk.hpp"

namespace zv {

struct RestoreSurvey {
  // Files the tree lacks. A file no snapshot could have read is never listed: it stays, like
  // the ignored names, since no snapshot holds it.
  std::set<std::string> deleted;
  // Tree paths holding a regular file, reached through folders only; the blob when the cache
  // trusts the file's stat.
  std::unordered_map<std::string, std::optional<git_oid>> present;
  // Whether the restore keeps a regular file of the workspace that the tree does not hold there
  // (one no snapshot could read, or one whose name holds a backslash).
  bool keeps_others = false;

  // Whether the file at `path` surely holds the blob `blob` already.
  bool holds(const std::string& path, const git_oid& blob) const;
};

// Walks the workspace at `root` against the tree paths `wanted`, with `cached` the stat cache's
// record of the root folder (null when it has none); hold the cache's state for the walk.
RestoreSurvey survey_workspace(const std::filesystem::path& root, const WalkRules& rules,
                               const std::unordered_set<std::string>& wanted,
                               const CachedFolder* cached);

}  // namespace zv
