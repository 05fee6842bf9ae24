// The file operations behind the file-system methods. Writes, patches and deletions run inside
// the mutation bracket: slot, before snapshot and its row, window, the change, change set,
// after snapshot and its row, window closed, trace record, slot released on every path.
// Directory creation takes the slot and two trees but records nothing; reads take no slot.
// Only regular files are read or written: a FIFO, socket or device is refused at once, never
// opened to wait on, and no change reaches the engine's own data directory: a change is made
// through one resolution of its path, judged right before the change (resolved_path.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "fs/posix_files.hpp"
#include "mutation/change_set_limit.hpp"
#include "shadow_git/workspace_walk.hpp"
#include "storage/zevirodev_records.hpp"

namespace zv {

class AsyncDb;
class MutationSlot;
class MutationWindowManager;
class SnapshotManager;
class TraceRecorder;
class ChangeSetTracker;

struct FsResult {
  bool success = true;
  std::filesystem::path path;  // the resolved path
  std::optional<std::uint64_t> bytes_written;
  std::optional<std::string> change_id;
  std::optional<std::string> snapshot_id;  // tree hash after the change, not a row id
};

class FsOperations {
 public:
  FsOperations(std::filesystem::path workspace, std::shared_ptr<AsyncDb> db,
               std::shared_ptr<MutationSlot> slot, std::shared_ptr<MutationWindowManager> windows,
               std::shared_ptr<SnapshotManager> snapshots, std::shared_ptr<TraceRecorder> traces,
               ChangeSetLimit change_set_limit = ChangeSetLimit());

  // An absolute text stays as it is; any other is joined to the workspace root. Nothing is
  // normalised or confined: the client may name any file, as it may run any command.
  std::filesystem::path resolve_path(std::string_view path) const;
  bool exists(std::string_view path) const;
  bool is_dir(std::string_view path) const;

  // Stores one `snapshots` row for the tree; the store's own error text reaches the caller.
  VoidResult persist_snapshot(const std::string& tree_hash, const std::string& agent_run_id) const;

  // At most kReadLimitBytes (fs/read_limit.hpp); a larger file is refused.
  Result<std::string> read(std::string_view path) const;
  // The content is taken, so that it moves on into the change set once it is written.
  Result<FsResult> write(std::string_view path, std::string content,
                         const ExecutionContext& context) const;
  Result<FsResult> apply_patch(std::string_view path, std::string_view patch,
                               const ExecutionContext& context) const;
  Result<FsResult> remove(std::string_view path, const ExecutionContext& context) const;
  Result<FsResult> create_dir(std::string_view path, const ExecutionContext& context) const;
  // The entries joined to the path as written, each with whether it is a folder.
  Result<std::vector<posix_files::ListedEntry>> list_dir(std::string_view path) const;

 private:
  // What a write or patch made: its change set, the bytes written, whether the file was new.
  struct MadeChange {
    std::string change_id;
    std::uint64_t bytes_written = 0;
    bool is_new = false;
  };
  // The change of a write or patch, made on the file the path resolves to under the slot.
  using TextChange =
      std::function<Result<MadeChange>(const ResolvedPath& target, ChangeSetTracker& tracker)>;
  // The mutation bracket of fs_write and fs_apply_patch around their change.
  Result<FsResult> write_bracket(std::string_view path, const std::filesystem::path& resolved,
                                 const ExecutionContext& context, const TextChange& change) const;
  // An existing file's whole text replaced by `content`; answers the old text to record, which is
  // the text replaced (read again when another writer changed the file before the replacement).
  Result<std::optional<std::string>> replace_whole(const ResolvedPath& target,
                                                   const std::filesystem::path& resolved,
                                                   std::string_view content) const;
  // The old text of a file about to change as recorded: empty when it is not UTF-8, none when it
  // is too large for a change set (judged before it is read) or kept giving bytes.
  static std::optional<std::string> old_text_from(std::optional<std::string> bytes);
  // The data directory's device and inode, when it is known.
  std::optional<DirIdentity> data_dir() const;
  // The path of a change looked up before anything is taken or recorded: one that would land in
  // the engine's data directory (the database, the shadow repository), or a removal of the road
  // to it, is refused. The change itself is judged again on the resolution it is made through.
  Result<LookedUp> look_before_change(std::string_view path, const std::filesystem::path& resolved,
                                      bool follow_last) const;
  // A removal may take away neither anything in the data directory nor the data directory
  // itself, nor any folder or link on the engine's path to it (a link `.ostrel`, say).
  VoidResult refuse_removal(std::string_view path, const ResolvedPath& entry) const;
  void trace(const std::string& operation, std::string_view client_path, Json details,
             const std::string& agent_run_id, const std::string& before,
             const std::string& after) const;

  std::filesystem::path workspace_;
  std::shared_ptr<AsyncDb> db_;
  std::shared_ptr<MutationSlot> slot_;
  std::shared_ptr<MutationWindowManager> windows_;
  std::shared_ptr<SnapshotManager> snapshots_;
  std::shared_ptr<TraceRecorder> traces_;  // may be null: then no trace records are made
  ChangeSetLimit change_set_limit_;
};

}  // namespace zv
