// The identity a new snapshot is created under: its id and the shadow-repository ref that names it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.hpp"

namespace zv {

// Never stored as a row and never written as JSON: the snapshot engine copies `id` and `git_ref`
// into the snapshot's row and creates the ref `git_ref` in the shadow repository.
struct SnapshotRef {
  std::string id;
  std::string tree_hash;
  std::string thread_id;
  std::string environment_id;
  std::string git_ref;
  std::vector<std::string> tags;
  std::optional<std::string> description;
  UtcTime created_at{};
  UtcTime updated_at{};

  // A fresh id, git_ref "refs/snapshots/<thread_id>/<id>" (the thread id is not escaped, so a
  // "/" in it adds levels), no tags, no description; the two times are separate clock readings.
  static SnapshotRef make(std::string tree_hash, std::string thread_id, std::string environment_id);
};

// "refs/snapshots/<thread_id>/<snapshot_id>".
std::string snapshot_git_ref(std::string_view thread_id, std::string_view snapshot_id);

// The thread and snapshot a reference name files a snapshot under.
struct SnapshotRefName {
  std::string thread_id;
  std::string snapshot_id;
};

// Reads a name back: split at every "/" (empty components kept), it names a snapshot when it
// has at least four components and the first two are "refs" and "snapshots"; the third is the
// thread and the fourth the snapshot, later components are ignored.
std::optional<SnapshotRefName> parse_snapshot_git_ref(std::string_view name);

}  // namespace zv
