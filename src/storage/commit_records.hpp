// Commits on a thread's chain in the shadow repository, and the provenance of imported snapshots
// and snapshot bundles. Rows are written once and never updated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"
#include "storage/time_codec.hpp"
#include "util/time.hpp"

namespace zv {

struct CommitRecord {
  std::string id;
  std::string commit_hash;
  std::string tree_hash;
  std::string thread_id;
  std::optional<std::string> parent_commit_id;  // carried unchanged; nothing sets it
  std::string message;
  std::optional<std::string> notes;
  std::string environment_id;
  std::optional<std::string> main_repo_commit_hash;
  UtcTime created_at{};

  // New id, created now; parent, notes and main-repository commit absent.
  static CommitRecord make(std::string commit_hash, std::string tree_hash, std::string thread_id,
                           std::string message, std::string environment_id);
};

struct SnapshotImport {
  std::string id;
  std::string snapshot_id;
  std::optional<std::string> remote_snapshot_ref_id;
  std::optional<std::string> remote_environment_id;
  std::string import_method;  // "archive" is the only method the engine creates
  UtcTime imported_at{};
  std::optional<std::string> previous_snapshot_id;

  // New id, imported now; remote ids and previous snapshot absent.
  static SnapshotImport make(std::string snapshot_id, std::string import_method);
};

struct SnapshotBundleImport {
  std::string id;
  std::optional<std::string> bundle_path;
  UtcTime imported_at{};
  // JSON text of the imported [name, object id] pairs, carried as text and never parsed.
  std::string imported_refs;
  std::optional<std::string> source_environment_id;  // carried unchanged; nothing sets it

  // New id, imported now; bundle path and source environment absent.
  static SnapshotBundleImport make(std::string imported_refs);
};

template <>
struct RecordInfo<CommitRecord> {
  static constexpr std::string_view name = "CommitRecord";
  static constexpr auto fields = std::tuple{
      field<&CommitRecord::id>("id"),
      field<&CommitRecord::commit_hash>("commit_hash"),
      field<&CommitRecord::tree_hash>("tree_hash"),
      field<&CommitRecord::thread_id>("thread_id"),
      field<&CommitRecord::parent_commit_id>("parent_commit_id"),
      field<&CommitRecord::message>("message"),
      field<&CommitRecord::notes>("notes"),
      field<&CommitRecord::environment_id>("environment_id"),
      field<&CommitRecord::main_repo_commit_hash>("main_repo_commit_hash"),
      field<&CommitRecord::created_at>("created_at"),
  };
};

template <>
struct RecordInfo<SnapshotImport> {
  static constexpr std::string_view name = "SnapshotImport";
  static constexpr auto fields = std::tuple{
      field<&SnapshotImport::id>("id"),
      field<&SnapshotImport::snapshot_id>("snapshot_id"),
      field<&SnapshotImport::remote_snapshot_ref_id>("remote_snapshot_ref_id"),
      field<&SnapshotImport::remote_environment_id>("remote_environment_id"),
      field<&SnapshotImport::import_method>("import_method"),
      field<&SnapshotImport::imported_at>("imported_at"),
      field<&SnapshotImport::previous_snapshot_id>("previous_snapshot_id"),
  };
};

template <>
struct RecordInfo<SnapshotBundleImport> {
  static constexpr std::string_view name = "SnapshotBundleImport";
  static constexpr auto fields = std::tuple{
      field<&SnapshotBundleImport::id>("id"),
      field<&SnapshotBundleImport::bundle_path>("bundle_path"),
      field<&SnapshotBundleImport::imported_at>("imported_at"),
      field<&SnapshotBundleImport::imported_refs>("imported_refs"),
      field<&SnapshotBundleImport::source_environment_id>("source_environment_id"),
  };
};

}  // namespace zv
