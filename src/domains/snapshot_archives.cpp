#include "domains/snapshot_archives.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <future>

#include "domains/snapshot_bundles.hpp"
#include "domains/snapshot_domain.hpp"
#include "domains/snapshot_rows.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "shadow_git/tar_export.hpp"
#include "shadow_git/tar_unpack.hpp"
#include "shadow_git/unpack_journal_file.hpp"
#include "shadow_git/unpack_recovery.hpp"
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

Result<CreateArchiveResult> SnapshotDomain::create_snapshot_archive(
    const std::string& snapshot_id) const {
  const std::string tree = ZV_TRY(get_tree_hash_for_snapshot(snapshot_id));
  ZV_TRY(check_id_usable_as_file_name(snapshot_id));
  ZV_TRY(ensure_data_folder(archives_dir_));
  const std::filesystem::path output = archives_dir_ / (snapshot_id + ".tar.gz");
  PendingFile pending(archives_dir_);
  const std::size_t count =
      ZV_TRY(write_tree_as_tar_gz(snapshot_manager_->repo(), tree, pending.path()));
  ZV_TRY(pending.commit(output));
  return CreateArchiveResult{lossy_utf8(output.native()), count};
}

Result<ImportArchiveResult> SnapshotDomain::import_snapshot_archive(
    const std::string& archive_path, const std::string& thread_id,
    const std::optional<std::string>& remote_snapshot_ref_id,
    const std::optional<std::string>& remote_environment_id) const {
  if (has_nul_byte(archive_path)) return fail(nul_path_error());
  struct stat st;
  if (::stat(archive_path.c_str(), &st) != 0) {
    return fail(ZevirodevError::FileNotFound(archive_path));
  }
  // Opened before anything is written, so a FIFO or a device fails at once and changes nothing.
  const OpenedArchive archive = ZV_TRY(OpenedArchive::open(archive_path));
  // An earlier import's journal still standing is put back first (at a start), never overwritten;
  // the unpack creates its journal only where none stands, which this tells before any snapshot.
  JournalPlace journal = ZV_TRY(JournalPlace::in(*data_dir_));
  if (struct stat standing;
      ::fstatat(journal.folder.get(), journal.name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail(standing_journal_error(journal.path));
  }
  UnpackOptions options;
  options.workspace = true;
  options.data_dir = snapshot_manager_->walk_rules().skip_dir;

  // A damaged or cut archive, a name the workspace cannot hold and files the disk cannot hold
  // are refused before the first workspace file is written; what fails after that (containment,
  // a folder in the way, a disk filled meanwhile) puts the workspace back as it was. The archive
  // is read while the safety snapshot walks the workspace, as both only read.
  auto checked = std::async(std::launch::async, [&]() -> Result<CheckedArchive> {
    ZV_TRY(ensure_data_folder(archives_dir_));
    return check_tar_gz(archive, workspace_, options, archives_dir_);
  });

  // The safety reference comes before the first write, so the earlier state is always named.
  const std::string safety_tree = ZV_TRY(snapshot_manager_->create_snapshot());
  const SnapshotRef safety = SnapshotRef::make(safety_tree, thread_id, environment_id_);
  ZV_TRY(shadow_repo_->create_ref(safety.git_ref, safety_tree));

  ZV_TRY(unpack_checked_tar_gz(ZV_TRY(checked.get()), workspace_, options,
                               safety_restore_hint(safety_tree, safety.id),
                               KeptJournal{std::move(journal), safety.id, safety_tree}));

  const std::string tree = ZV_TRY(snapshot_manager_->create_snapshot());
  const SnapshotRef ref = SnapshotRef::make(tree, thread_id, environment_id_);
  ZV_TRY(shadow_repo_->create_ref(ref.git_ref, tree));

  ZV_TRY(db_->call([&](db::Connection& conn) -> std::expected<void, SqliteError> {
    Snapshot row = Snapshot::make(tree);
    row.id = ref.id;
    ZV_TRY(masked(SnapshotRepo::insert(conn, row)));
    ZV_TRY(set_thread_and_ref(conn, ref.id, thread_id, ref.git_ref));
    SnapshotImport import = SnapshotImport::make(ref.id, "archive");
    import.remote_snapshot_ref_id = remote_snapshot_ref_id;
    import.remote_environment_id = remote_environment_id;
    import.previous_snapshot_id = safety.id;
    return masked(SnapshotImportRepo::insert(conn, import));
  }));
  return ImportArchiveResult{ref.id, tree, safety.id};
}

}  // namespace zv
