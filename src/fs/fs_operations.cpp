#include "fs/fs_operations.hpp"

#include <algorithm>

#include "fs/data_dir_road.hpp"
#include "fs/posix_files.hpp"
#include "fs/read_limit.hpp"
#include "fs/resolved_path.hpp"
#include "mutation/change_set_tracker.hpp"
#include "mutation/changeset.hpp"
#include "mutation/slot.hpp"
#include "mutation/window_manager.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "storage/mutation_records.hpp"
#include "storage/repositories/snapshot_repo.hpp"
#include "storage/snapshot.hpp"
#include "storage/sqlite.hpp"
#include "trace/trace_recorder.hpp"
#include "util/open_files.hpp"
#include "util/utf8.hpp"

namespace zv {

namespace {
constexpr const char* kWriteHolder = "fs_write";
constexpr const char* kDeleteHolder = "fs_delete";
constexpr const char* kMkdirHolder = "fs_mkdir";

std::string client_text(std::string_view path) { return std::string(path); }

ZevirodevError data_dir_refusal(std::string_view path) {
  return ZevirodevError::InvalidOperation("Path is inside the engine's data directory: " +
                                          client_text(path));
}

// How often a patch is made again on the text another writer left, before it gives up; and how
// often fs_write tries to replace the very text it read (and records), before it writes anyway.
constexpr int kReplaceAttempts = 3;

ZevirodevError not_utf8_error() {
  return ZevirodevError::Io(IoError::custom("stream did not contain valid UTF-8"));
}

// The text a patch makes of a file's old text: refused when the old text is too large for a change
// set (none) or is not UTF-8, and when the result is too large.
Result<std::string> patched(std::string_view path, const std::optional<std::string>& old_text,
                            std::string_view patch, const ChangeSetLimit& limit,
                            std::uint64_t budget) {
  if (!old_text) return fail(too_large_to_patch_error(path, limit));
  if (!is_valid_utf8(*old_text)) return fail(not_utf8_error());
  std::string new_text = ZV_TRY(changeset::apply_patch(*old_text, patch));
  if (new_text.size() > budget) return fail(too_large_to_patch_error(path, limit));
  return new_text;
}

// What a path leads to, where it was looked up; a path whose road is cut leads nowhere.
template <class Looked>
posix_files::FileKind kind_where(const Looked& at) {
  return at ? posix_files::kind_of(*at) : posix_files::FileKind::Missing;
}

// A file whose content is about to be read: a missing one is not found, and a FIFO, socket or
// device is refused without being opened.
VoidResult check_readable(std::string_view path, const std::filesystem::path& resolved,
                          posix_files::FileKind kind) {
  if (kind == posix_files::FileKind::Missing) {
    return fail(ZevirodevError::FileNotFound(client_text(path)));
  }
  if (kind == posix_files::FileKind::Special) return fail(not_regular_file_error(resolved));
  return {};
}
}  // namespace

FsOperations::FsOperations(std::filesystem::path workspace, std::shared_ptr<AsyncDb> db,
                           std::shared_ptr<MutationSlot> slot,
                           std::shared_ptr<MutationWindowManager> windows,
                           std::shared_ptr<SnapshotManager> snapshots,
                           std::shared_ptr<TraceRecorder> traces, ChangeSetLimit change_set_limit)
    : workspace_(std::move(workspace)),
      db_(std::move(db)),
      slot_(std::move(slot)),
      windows_(std::move(windows)),
      snapshots_(std::move(snapshots)),
      traces_(std::move(traces)),
      change_set_limit_(change_set_limit) {}

std::filesystem::path FsOperations::resolve_path(std::string_view path) const {
  std::filesystem::path given{std::string(path)};
  if (given.is_absolute()) return given;
  return workspace_ / given;
}

bool FsOperations::exists(std::string_view path) const {
  return kind_where(look_path(resolve_path(path))) != posix_files::FileKind::Missing;
}

bool FsOperations::is_dir(std::string_view path) const {
  return kind_where(look_path(resolve_path(path))) == posix_files::FileKind::Directory;
}

VoidResult FsOperations::persist_snapshot(const std::string& tree_hash,
                                          const std::string& agent_run_id) const {
  Snapshot snapshot = Snapshot::make(tree_hash);
  snapshot.agent_run_id = agent_run_id;
  return db_->call(
      [snapshot = std::move(snapshot)](db::Connection& conn) -> std::expected<void, SqliteError> {
        // Handed back as the binding's own error, so the client sees the store's text (for
        // example a foreign-key failure for an agent run that does not exist).
        auto inserted = SnapshotRepo::insert(conn, snapshot);
        if (!inserted) return std::unexpected(db::unwrap_sqlite(std::move(inserted).error()));
        return {};
      });
}

std::optional<DirIdentity> FsOperations::data_dir() const {
  return snapshots_->walk_rules().skip_dir;
}

Result<LookedUp> FsOperations::look_before_change(std::string_view path,
                                                  const std::filesystem::path& resolved,
                                                  bool follow_last) const {
  LookedUp looked = look_up(resolved, data_dir(), follow_last);
  if (looked.guarded) return fail(data_dir_refusal(path));
  // What cannot be resolved now is not removed either; the removal says why.
  if (!follow_last && looked.at) ZV_TRY(refuse_removal(path, *looked.at));
  return looked;
}

VoidResult FsOperations::refuse_removal(std::string_view path, const ResolvedPath& entry) const {
  if (entry.guarded) return fail(data_dir_refusal(path));
  const auto data_dir = this->data_dir();
  const auto& road_path = snapshots_->data_dir_path();
  const auto id = entry.entry_identity();
  if (!data_dir || road_path.empty() || !id) return {};
  // The road is taken afresh: the engine reaches its files by that path each time.
  const std::vector<DirIdentity> road = entries_on_path(road_path);
  if (*id == *data_dir || std::find(road.begin(), road.end(), *id) != road.end()) {
    return fail(data_dir_refusal(path));
  }
  return {};
}

Result<std::string> FsOperations::read(std::string_view path) const {
  const auto resolved = resolve_path(path);
  const auto at = look_path(resolved);
  ZV_TRY(check_readable(path, resolved, kind_where(at)));
  auto bytes = ZV_TRY(
      posix_files::read_entry(*at, resolved, kReadLimitBytes, posix_files::LastLink::Follow));
  if (!bytes) return fail(read_too_large_error(path));
  return std::move(*bytes);
}

std::optional<std::string> FsOperations::old_text_from(std::optional<std::string> bytes) {
  if (!bytes) return std::nullopt;
  if (!is_valid_utf8(*bytes)) return std::string();
  return bytes;
}

void FsOperations::trace(const std::string& operation, std::string_view client_path, Json details,
                         const std::string& agent_run_id, const std::string& before,
                         const std::string& after) const {
  if (!traces_) return;
  TraceRecord record = TraceRecord::make(operation, agent_run_id, std::move(details));
  record.file_path = client_text(client_path);
  record = std::move(record).with_tree_hashes(before, after);
  // A failed trace never fails the mutation it describes.
  (void)traces_->record(agent_run_id, std::move(record));
}

Result<FsResult> FsOperations::write_bracket(std::string_view path,
                                             const std::filesystem::path& resolved,
                                             const ExecutionContext& context,
                                             const TextChange& change) const {
  const std::string& run = context.agent_run_id;
  auto guard = ZV_TRY(slot_->acquire_timeout(kWriteHolder, run, kSlotWaitMs));

  const std::string before = ZV_TRY(snapshots_->create_snapshot());
  ZV_TRY(persist_snapshot(before, run));
  const std::string window_id = ZV_TRY(windows_->open_window(kWriteHolder, before, run));
  ChangeSetTracker tracker(db_, window_id, change_set_limit_);

  // The folders on the way are made, the old text is read and the file is written through this
  // one resolution, judged here: a folder swapped for a link since the check above redirects
  // nothing, and the old text recorded is that of the file overwritten.
  const ResolvedPath target = ZV_TRY(resolve_to_write(resolved, data_dir()));
  if (target.guarded) return fail(data_dir_refusal(path));
  const MadeChange made = ZV_TRY(change(target, tracker));

  const std::string after = ZV_TRY(snapshots_->create_snapshot());
  ZV_TRY(persist_snapshot(after, run));
  ZV_TRY(windows_->close_window(window_id, after, ConfidenceLevel::High));

  trace(made.is_new ? "fs_create" : "fs_write", path,
        Json{{"bytes_written", made.bytes_written}, {"path", client_text(path)}}, run, before,
        after);

  return FsResult{true, resolved, made.bytes_written, made.change_id, after};
}

Result<FsResult> FsOperations::write(std::string_view path, std::string content,
                                     const ExecutionContext& context) const {
  const auto resolved = resolve_path(path);
  const LookedUp looked = ZV_TRY(look_before_change(path, resolved, true));
  if (kind_where(looked.at) == posix_files::FileKind::Special) {
    return fail(not_regular_file_error(resolved));
  }
  return write_bracket(
      path, resolved, context,
      [&](const ResolvedPath& target, ChangeSetTracker& tracker) -> Result<MadeChange> {
        // The content goes on into the change set once it is written: it is held once.
        const std::uint64_t bytes_written = content.size();
        if (!posix_files::entry_exists(target)) {
          ZV_TRY(posix_files::write_file(target, resolved, content));
          const std::string id = ZV_TRY(tracker.record_create(resolved, std::move(content)));
          return MadeChange{id, bytes_written, true};
        }
        auto old_text = ZV_TRY(replace_whole(target, resolved, content));
        const std::string id =
            ZV_TRY(tracker.record_modify(resolved, std::move(old_text), std::move(content)));
        return MadeChange{id, bytes_written, false};
      });
}

Result<std::optional<std::string>> FsOperations::replace_whole(
    const ResolvedPath& target, const std::filesystem::path& resolved,
    std::string_view content) const {
  const std::uint64_t budget = change_set_limit_.text_budget(resolved);
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    auto read = posix_files::read_old_text(target, resolved, budget, posix_files::LastLink::Refuse);
    if (!read) {
      // What cannot be read as a text is recorded as an empty one; the write says why it fails,
      // if it does.
      ZV_TRY(posix_files::write_file(target, resolved, content));
      return std::optional<std::string>(std::string());
    }
    // The text recorded is the one replaced: the new file goes in only while the name still holds
    // the file that was read (never one that changed while it was read).
    if (read->changed_while_read) continue;
    const auto replaced =
        ZV_TRY(posix_files::write_file_if_unchanged(target, resolved, content, read->file));
    if (replaced == Replaced::Done) return old_text_from(std::move(read->bytes));
  }
  // The last writer wins all the same, but a file that kept changing left no text known to be the
  // one replaced.
  ZV_TRY(posix_files::write_file(target, resolved, content));
  return std::optional<std::string>();
}

Result<FsResult> FsOperations::apply_patch(std::string_view path, std::string_view patch,
                                           const ExecutionContext& context) const {
  const auto resolved = resolve_path(path);
  const LookedUp looked = ZV_TRY(look_before_change(path, resolved, true));
  ZV_TRY(check_readable(path, resolved, kind_where(looked.at)));
  // A file or result too large for a change set, or a file that is not UTF-8, is refused before
  // anything is taken, judged on a first read; a file that grew while it was read is judged by
  // the reads under the slot.
  const std::uint64_t budget = change_set_limit_.text_budget(resolved);
  {
    const auto first = ZV_TRY(
        posix_files::read_old_text(*looked.at, resolved, budget, posix_files::LastLink::Follow));
    if (!first.changed_while_read) {
      ZV_TRY(patched(path, first.bytes, patch, change_set_limit_, budget));
    }
  }
  // Under the slot and after the before snapshot, the patch is made on the text the file holds
  // then, and put in its place only while the file is still the one read: another writer's change
  // meanwhile (a line a terminal appended during the snapshot) is patched too, never overwritten.
  return write_bracket(
      path, resolved, context,
      [&](const ResolvedPath& target, ChangeSetTracker& tracker) -> Result<MadeChange> {
        for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
          if (!posix_files::entry_exists(target)) {
            return fail(ZevirodevError::FileNotFound(client_text(path)));
          }
          auto read = ZV_TRY(
              posix_files::read_old_text(target, resolved, budget, posix_files::LastLink::Refuse));
          if (read.changed_while_read) continue;
          std::string new_text =
              ZV_TRY(patched(path, read.bytes, patch, change_set_limit_, budget));
          const auto replaced =
              ZV_TRY(posix_files::write_file_if_unchanged(target, resolved, new_text, read.file));
          if (replaced == Replaced::Changed) continue;
          const std::uint64_t bytes_written = new_text.size();
          const std::string id =
              ZV_TRY(tracker.record_modify(resolved, std::move(read.bytes), std::move(new_text)));
          return MadeChange{id, bytes_written, false};
        }
        return fail(ZevirodevError::InvalidOperation("File changed while it was being patched: " +
                                                     client_text(path)));
      });
}

Result<FsResult> FsOperations::remove(std::string_view path,
                                      const ExecutionContext& context) const {
  const auto resolved = resolve_path(path);
  // The entry itself is removed, so a last link is judged where it stands, not where it points;
  // whether it is there is judged where it points, so a dangling link is missing.
  const LookedUp looked = ZV_TRY(look_before_change(path, resolved, false));
  if (kind_where(looked.at) == posix_files::FileKind::Missing) {
    return fail(ZevirodevError::FileNotFound(client_text(path)));
  }
  const std::string& run = context.agent_run_id;
  auto guard = ZV_TRY(slot_->acquire_timeout(kDeleteHolder, run, kSlotWaitMs));

  const std::string before = ZV_TRY(snapshots_->create_snapshot());
  ZV_TRY(persist_snapshot(before, run));
  const std::string window_id = ZV_TRY(windows_->open_window(kDeleteHolder, before, run));
  ChangeSetTracker tracker(db_, window_id, change_set_limit_);

  // The old text is read from the entry removed, through the resolution it is removed through. A
  // FIFO, socket or device goes without being opened: it has no old content to record. A file too
  // large for a change set, or one that grew while it was read, is removed all the same and
  // recorded without its old text.
  const ResolvedPath entry = ZV_TRY(resolve_to_remove(resolved, data_dir()));
  ZV_TRY(refuse_removal(path, entry));
  std::optional<std::string> old_text;
  if (posix_files::kind_of(entry) != posix_files::FileKind::Special) {
    auto read = posix_files::read_old_text(entry, resolved, change_set_limit_.text_budget(resolved),
                                           posix_files::LastLink::Follow);
    old_text = read ? old_text_from(std::move(read->bytes)) : std::string();
  }
  ZV_TRY(posix_files::remove_file(entry));
  const std::string change_id = ZV_TRY(tracker.record_delete(resolved, std::move(old_text)));

  const std::string after = ZV_TRY(snapshots_->create_snapshot());
  ZV_TRY(persist_snapshot(after, run));
  ZV_TRY(windows_->close_window(window_id, after, ConfidenceLevel::High));

  trace("fs_delete", path, Json{{"path", client_text(path)}}, run, before, after);

  return FsResult{true, resolved, std::nullopt, change_id, after};
}

Result<FsResult> FsOperations::create_dir(std::string_view path,
                                          const ExecutionContext& context) const {
  const auto resolved = resolve_path(path);
  ZV_TRY(look_before_change(path, resolved, true));
  auto guard = ZV_TRY(slot_->acquire_timeout(kMkdirHolder, context.agent_run_id, kSlotWaitMs));
  // Only a failure of the before tree matters; it is neither stored nor returned.
  ZV_TRY(snapshots_->create_snapshot());
  const ResolvedPath made = ZV_TRY(resolve_to_make_folders(resolved, data_dir()));
  if (made.guarded) return fail(data_dir_refusal(path));
  const std::string after = ZV_TRY(snapshots_->create_snapshot());
  return FsResult{true, resolved, std::nullopt, std::nullopt, after};
}

Result<std::vector<posix_files::ListedEntry>> FsOperations::list_dir(std::string_view path) const {
  const auto resolved = resolve_path(path);
  const auto at = look_path(resolved);
  if (kind_where(at) != posix_files::FileKind::Directory) {
    return fail(ZevirodevError::InvalidOperation("Path is not a directory"));
  }
  // The entries are joined to the path as written, not to where it leads.
  return posix_files::list_dir(*at, resolved);
}

}  // namespace zv
