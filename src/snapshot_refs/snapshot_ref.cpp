/*
 * Builds the ref name a snapshot is filed under, splits such a name back into its ids, and fills
 * in the record of a new snapshot.
 */
#include "snapshot_refs/snapshot_ref.hpp"

#include "util/uuid.hpp"

namespace zv {

std::string snapshot_git_ref(std::string_view thread_id, std::string_view snapshot_id) {
  std::string ref = "refs/snapshots/";
  ref.append(thread_id);
  ref.push_back('/');
  ref.append(snapshot_id);
  return ref;
}

std::optional<SnapshotRefName> parse_snapshot_git_ref(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Stops after four parts or at the last slash. "refs/snapshots/t" gives three parts and is
  // rejected, while "refs/snapshots/t/" gives an empty fourth part and is accepted with an empty
  // snapshot id.
  while (parts.size() < 4) {
    const std::size_t slash = name.find('/', start);
    parts.push_back(
        name.substr(start, slash == std::string_view::npos ? name.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 4 || parts[0] != "refs" || parts[1] != "snapshots") return std::nullopt;
  return SnapshotRefName{std::string(parts[2]), std::string(parts[3])};
}

SnapshotRef SnapshotRef::make(std::string tree_hash, std::string thread_id,
                              std::string environment_id) {
  SnapshotRef ref;
  ref.id = new_uuid_v4();
  // Needs the id set above and must run before thread_id is moved from below.
  ref.git_ref = snapshot_git_ref(thread_id, ref.id);
  ref.tree_hash = std::move(tree_hash);
  ref.thread_id = std::move(thread_id);
  ref.environment_id = std::move(environment_id);
  ref.created_at = utc_now();
  ref.updated_at = utc_now();
  return ref;
}

}  // namespace zv
