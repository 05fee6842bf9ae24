#include "domains/snapshot_bundles.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "domains/snapshot_domain.hpp"
#include "domains/snapshot_rows.hpp"
#include "json/writer.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "snapshot_refs/snapshot_ref.hpp"
#include "storage/commit_records.hpp"
#include "storage/db.hpp"
#include "storage/masked.hpp"
#include "storage/repositories/snapshot_import_repo.hpp"
#include "storage/repositories/snapshot_repo.hpp"
#include "storage/snapshot.hpp"
#include "storage/sqlite.hpp"
#include "util/data_directory.hpp"
#include "util/directories.hpp"
#include "util/open_files.hpp"
#include "util/pending_file.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

struct ImportedSnapshot {
  SnapshotRefName name;
  std::string tree_hash;
  std::string git_ref;
};

// `git -C <shadow>` would resolve a relative path against the shadow repository, not where the
// existence check looked; joining it to the engine's working directory makes both see the same
// file (and keeps a name such as "-h" from reading as an option).
Result<fs::path> from_engine_cwd(const std::string& path) {
  const fs::path given(path);
  if (given.is_absolute()) return given;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fail(ZevirodevError::IoErrno(ec.value()));
  return cwd / given;
}

}  // namespace

Json add_bundle_result_json(const AddBundleResult& result) {
  return Json{{"imported_refs", result.imported_refs}, {"snapshot_ids", result.snapshot_ids}};
}

VoidResult check_id_usable_as_file_name(const std::string& snapshot_id) {
  if (snapshot_id.find('/') != std::string::npos || snapshot_id.find('\0') != std::string::npos) {
    return fail(ZevirodevError::InvalidOperation("Snapshot id cannot be used as a file name: " +
                                                 snapshot_id));
  }
  return {};
}

VoidResult SnapshotDomain::write_snapshot_bundle(const std::string& snapshot_id, bool incremental,
                                                 const std::optional<std::string>& base_snapshot_id,
                                                 const PendingFile& out) const {
  ZV_TRY(get_tree_hash_for_snapshot(snapshot_id));  // only that the row exists
  const std::vector<std::string> refs{ZV_TRY(find_git_ref_for_snapshot(snapshot_id))};
  std::vector<std::string> basis;
  if (incremental && base_snapshot_id)
    basis.push_back(ZV_TRY(find_git_ref_for_snapshot(*base_snapshot_id)));
  ZV_TRY(check_id_usable_as_file_name(snapshot_id));

  ZV_TRY(ensure_data_folder(archives_dir_));
  return shadow_repo_->export_bundle(out.path().string(), refs, basis);
}

Result<ExportBundleResult> SnapshotDomain::export_snapshot_bundle(
    const std::string& snapshot_id, bool incremental,
    const std::optional<std::string>& base_snapshot_id) const {
  PendingFile pending(archives_dir_);
  ZV_TRY(write_snapshot_bundle(snapshot_id, incremental, base_snapshot_id, pending));
  const fs::path out = archives_dir_ / (snapshot_id + ".bundle");
  ZV_TRY(pending.commit(out));
  return ExportBundleResult{lossy_utf8(out.string()), base_snapshot_id};
}

Result<AddBundleResult> SnapshotDomain::add_snapshot_bundle(const std::string& bundle_path) const {
  if (has_nul_byte(bundle_path)) return fail(nul_path_error());
  const fs::path path = ZV_TRY(from_engine_cwd(bundle_path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(ZevirodevError::FileNotFound(bundle_path));
  // git reads the file itself: a FIFO or a device would hold it, and the engine, for good.
  ZV_TRY(open_regular_file(path));

  AddBundleResult result;
  result.imported_refs = ZV_TRY(shadow_repo_->import_bundle(path.string()));
  std::vector<ImportedSnapshot> snapshots;
  for (const auto& [name, oid] : result.imported_refs) {
    auto parsed = parse_snapshot_git_ref(name);
    if (!parsed) continue;
    result.snapshot_ids.push_back(parsed->snapshot_id);
    snapshots.push_back(ImportedSnapshot{std::move(*parsed), oid, name});
  }

  SnapshotBundleImport import = SnapshotBundleImport::make(write_json(Json(result.imported_refs)));
  import.bundle_path = bundle_path;
  ZV_TRY(db_->call([&](db::Connection& conn) -> std::expected<void, SqliteError> {
    ZV_TRY(masked(SnapshotBundleImportRepo::insert(conn, import)));
    for (const auto& s : snapshots) {
      Snapshot row = Snapshot::make(s.tree_hash);
      row.id = s.name.snapshot_id;
      // A row that already exists stays as it is (its created_at included); only its thread
      // and reference name are set again below.
      (void)SnapshotRepo::insert(conn, row);
      ZV_TRY(set_thread_and_ref(conn, s.name.snapshot_id, s.name.thread_id, s.git_ref));
    }
    return {};
  }));
  return result;
}

}  // namespace zv
