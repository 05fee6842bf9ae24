// The steps of writing a tree into the workspace. A restore first checks everything it can
// (tree names, objects, what stands in the workspace at each tree path), so that a failing
// restore changes nothing; only then does it delete and write. Nothing is ever followed through
// a symbolic link or opened as a special file: a link, FIFO, socket or device node standing
// where the tree puts a file or a folder is removed (the entry itself) and replaced.
#pragma once

#include <git2.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error.hpp"
#include "process/unique_fd.hpp"
#include "shadow_git/restore_survey.hpp"
#include "shadow_git/tree_builder.hpp"
#include "shadow_git/workspace_walk.hpp"

namespace zv {

// The files of the tree `tree_id`, in listing order. A path with a component that a tree from
// elsewhere may not write (see tree_names.hpp) fails with InvalidOperation "Invalid path in
// tree: <path>" (the first such path). Hold the shared lock.
Result<std::vector<TreeFile>> writable_tree_files(git_repository* repo, const git_oid& tree_id);

// Fails, without changing anything, when something that the restore keeps stands in the way of
// a tree path: a directory where the tree has a file ("Is a directory") or a regular file that
// the survey does not delete where the tree needs a folder ("Not a directory"). Paths the
// survey found holding a regular file fit already.
VoidResult check_workspace_fits(const std::filesystem::path& root,
                                const std::vector<TreeFile>& files, const RestoreSurvey& survey,
                                const std::optional<DirIdentity>& data_dir);

// One file a restore is about to write: its tree entry, the size of its blob, and whether a
// regular file stands at its path (the survey's `present`).
struct PlannedWrite {
  const TreeFile* file;
  std::uint64_t size;
  bool replaces;
};

// Fails with the disk-full error (ENOSPC), without changing anything, when the files of `writes`
// (in the order they are written, after the files of `deleted` are removed) cannot stand on the
// workspace's file system in the space this process may still take, counted in its blocks, or
// when it has too few inodes left for the files it adds. Each new file stands beside the one it
// replaces until it is whole, so a replaced file's space counts as free only once its replacement
// is written.
VoidResult check_workspace_room(const std::filesystem::path& root,
                                const std::vector<PlannedWrite>& writes,
                                const std::set<std::string>& deleted);

// Descriptors of the folders on the path of the file handled last, from the workspace root down.
// The files of one folder come one after another (in tree order and in sorted order alike), so
// each folder is opened once, however many of its files are handled.
class FolderChain {
 public:
  // The folders of `parts` (all but the last) that the chain already holds open, dropping the
  // rest; the descriptor of the deepest is `top()`.
  std::size_t keep_common(const std::vector<std::string>& parts);
  void push(std::string name, UniqueFd fd, bool skipped);
  int top(int root) const { return links_.empty() ? root : links_.back().fd.get(); }
  // Whether the deepest folder kept is one below which nothing is written.
  bool skipped() const { return !links_.empty() && links_.back().skipped; }
  // Whether a file made in the deepest folder gets its default access list (asked once a folder).
  bool top_hands_down_acl(int root);
  // Whether the deepest folder lets no entry be renamed or removed (asked once a folder; see
  // folder_keeps_its_names).
  bool top_keeps_its_names(int root);

 private:
  struct Link {
    std::string name;
    UniqueFd fd;
    bool skipped = false;
    std::optional<bool> acl;          // see top_hands_down_acl, once asked
    std::optional<bool> keeps_names;  // see top_keeps_its_names, once asked
  };
  std::vector<Link> links_;
  std::optional<bool> root_acl_;
  std::optional<bool> root_keeps_names_;
};

// Removes the regular file at each path below `root`, never through a link; a path that is
// already gone is passed over. False when a folder on some path could not be reached any more
// (moved away since the survey), so its file stayed.
Result<bool> delete_workspace_files(const std::filesystem::path& root,
                                    const std::set<std::string>& paths);

// What one write left.
enum class Written {
  Readable,    // the file holds the blob, and a snapshot can read it
  Unreadable,  // the file holds the blob, but this process may not be able to read it
  Skipped,     // below the data directory: nothing written
};

// Writes tree files below `root`, creating their folders (0777 less the umask). Each file is
// written aside and put at its name only once whole (util/file_replacement.hpp): a failed or
// killed write leaves what stood there. An existing regular file is replaced by a new one with
// its mode, owner, group and extended attributes (its access list among them; never a file
// capability), so a hard link to the old file keeps the old bytes; one this process may not write
// fails the write and stays. A file whose owner and group (see may_give_owner) or attributes a
// new file cannot take (or that this process may not read to tell them), and one in a folder
// that keeps its names (see folder_keeps_its_names), is rewritten in place instead (see
// rewrite_in_place). A new file is created 0666 less the umask. Nothing is written below the data
// directory.
class WorkspaceWriter {
 public:
  WorkspaceWriter(std::filesystem::path root, const std::optional<DirIdentity>& data_dir)
      : root_(std::move(root)), data_dir_(data_dir) {}

  // Writes the file at the tree path `path` with what `fill(fd)` writes to it.
  Result<Written> write(const std::string& path, const std::function<VoidResult(int fd)>& fill);

 private:
  VoidResult open_root();
  // The regular file at `name` in `dir` (its status `st`), replaced with what `fill(fd)` writes.
  Result<Written> replace_file(int dir, const char* name, const struct stat& st,
                               const std::function<VoidResult(int fd)>& fill);

  std::filesystem::path root_;
  std::optional<DirIdentity> data_dir_;
  UniqueFd root_fd_;
  FolderChain folders_;
};

}  // namespace zv
