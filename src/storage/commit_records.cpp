/*
 * Builds new commit and import records in memory, each with a fresh id and the current time;
 * storing them is left to the caller.
 */
#include "storage/commit_records.hpp"

#include "util/uuid.hpp"

namespace zv {

CommitRecord CommitRecord::make(std::string commit_hash, std::string tree_hash,
                                std::string thread_id, std::string message,
                                std::string environment_id) {
  CommitRecord commit;
  commit.id = new_uuid_v4();
  // The strings arrive by value and are moved on, so the parameters must not be read after these
  // lines.
  commit.commit_hash = std::move(commit_hash);
  commit.tree_hash = std::move(tree_hash);
  commit.thread_id = std::move(thread_id);
  commit.message = std::move(message);
  commit.environment_id = std::move(environment_id);
  commit.created_at = utc_now();
  return commit;
}

// The method is stored as given, without a check against known words.
SnapshotImport SnapshotImport::make(std::string snapshot_id, std::string import_method) {
  SnapshotImport import;
  import.id = new_uuid_v4();
  import.snapshot_id = std::move(snapshot_id);
  import.import_method = std::move(import_method);
  import.imported_at = utc_now();
  return import;
}

// The text is taken as it is; nothing here checks that it is JSON.
SnapshotBundleImport SnapshotBundleImport::make(std::string imported_refs) {
  SnapshotBundleImport import;
  import.id = new_uuid_v4();
  import.imported_refs = std::move(imported_refs);
  import.imported_at = utc_now();
  return import;
}

}  // namespace zv
