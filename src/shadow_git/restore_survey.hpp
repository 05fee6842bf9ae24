// What a restore finds in the workspace before it changes anything, from one walk of it on a
// pool of threads: the files the tree lacks, and the tree's files already standing where the
// tree puts them, with the blob they surely hold: the one the stat cache vouches for, or else
// the tree's own when the file's bytes hash to it. A file is read only when the cache has no
// trusted entry for its stat and, for one over 1 MiB, its size is the size of the tree's blob.
#pragma once

#include <git2.h>

#include <cstdint>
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
  // Tree paths holding a regular file, reached through folders only; the blob when the file
  // surely holds it (the cache trusts its stat, or it was read and hashed to the tree's blob).
  std::unordered_map<std::string, std::optional<git_oid>> present;
  // Whether the restore keeps a regular file of the workspace that the tree does not hold there
  // (one no snapshot could read, or one whose name holds a backslash).
  bool keeps_others = false;
  // Files read and found holding the tree's blob whose stamps the stat cache may trust.
  StatCache::LearntFiles learnt;

  // Whether the file at `path` surely holds the blob `blob` already.
  bool holds(const std::string& path, const git_oid& blob) const;
};

// Walks the workspace at `root` against `wanted` (the blob the tree puts at each path), reading
// blob sizes from `odb`, with `cache` the stat cache's state (hold it for the walk) and `walk_ns`
// the walk's start on the cache's clock, read before the walk's first stat.
RestoreSurvey survey_workspace(const std::filesystem::path& root, const WalkRules& rules,
                               const std::unordered_map<std::string, git_oid>& wanted, git_odb* odb,
                               const StatCache::State& cache, std::int64_t walk_ns);

}  // namespace zv
