// A workspace file's bytes replaced whole or not at all. The new bytes are written aside, in the
// folder of the name they are for: an unnamed file (O_TMPFILE) where the file system has one,
// else a file under a hidden name of its own. Only once they are complete is the file put at the
// name, in one step (a link made straight at a free name, or a swap with what stands there, whose
// old entry is removed after). Whatever fails while writing (a full disk, a quota, a file-size
// limit, an I/O error), and wherever the process is killed, the name keeps all of its old file or
// gets all of the new one; a new file is absent or complete. Nothing stays aside after an error;
// after a kill, at most one hidden name (see is_replacement_temporary) can remain, holding the
// new bytes or the old file.
// Nothing is flushed to disk: the promise is about a failed write or a killed process, not about
// a machine that loses power.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "process/unique_fd.hpp"
#include "util/file_attributes.hpp"

namespace zv {

// Which file a name held when it was looked at: the same device and inode, and neither its size
// nor its change time moved since (every write, truncation, chmod or link changes the latter).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec change_time = {};

  static FileIdentity of(const struct stat& st);
  bool operator==(const FileIdentity& other) const;
};

// Whether `name` has the shape of the hidden name a replacement writes under before its rename,
// ".ostrel-<16 lower-case hex digits>.tmp", and no other: what a walk of the workspace skips.
bool is_replacement_temporary(std::string_view name);

// A new hidden name of that shape (random: two never meet), for a file the engine keeps aside in
// the workspace for a while.
std::string new_replacement_temporary_name();

// From now on in this process, swap_in takes the way of a file system that cannot swap two
// names, on every file system (for tests of that way).
void refuse_name_swaps_for_tests(bool refuse);

// What a commit did.
enum class Replaced {
  Done,     // the new file stands at the name
  Changed,  // the name no longer held the expected file: nothing was put there
};

// The new file for the name `name` of the folder `dir`, being written. The caller keeps `dir`
// open until the replacement is gone. A replacement dropped without a successful commit leaves
// the name as it was and nothing aside.
class FileReplacement {
 public:
  // Told of a hidden name in the folder before an entry is put under it, so that a caller that
  // keeps a record of its hidden names (see UnpackJournal) knows where a killed process leaves
  // one; a failure stops the step before anything is made.
  using HiddenNameNotice = std::function<VoidResult(const std::string& hidden)>;

  // Creates the file aside, with the permission bits `mode` less the umask; `notice` is told of
  // the hidden name where the file system has no unnamed files (there, in a folder that keeps its
  // names, refused with EPERM before one is made: it could never be renamed nor removed).
  static Result<FileReplacement> begin(int dir, std::string name, mode_t mode = 0666,
                                       const HiddenNameNotice& notice = {});
  // The same under a hidden name from the start, for a name that is known to be taken and whose
  // old entry is to be kept (see swap_in): a swap of two names is the cheapest replacement.
  static Result<FileReplacement> begin_hidden(int dir, std::string name, mode_t mode = 0666,
                                              const HiddenNameNotice& notice = {});

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // The new file, open for reading and writing at its start.
  int fd() const { return file_.get(); }
  // The hidden name the new file stands under (empty while it is unnamed).
  const std::string& hidden_name() const { return hidden_; }

  // What keep did.
  struct Kept {
    uid_t owner = 0;         // the owner the new file has
    bool ownership = true;   // false: the old file's owner and group could not be given, so the
                             // new file would admit other users or groups: commit it not
    bool attributes = true;  // false: an attribute of the old file could not be given, so the
                             // new file would admit others or lack a label: commit it not
    // Whether the new file holds all the old one had: only then may it take the name.
    bool whole() const { return ownership && attributes; }
  };
  // Gives the new file what the old file `old` had, once its bytes are written: the owner and
  // group (where this process may not give them, see may_give_owner, the answer says so and
  // nothing else is given); then the old file's extended attributes `attributes`, its access list
  // among them; then the permission bits `mode` (07777), which the change of owner may have
  // dropped the set-id bits of. An access list sets the group bits of the mode to its mask, the
  // very bits the old mode has, so the mode written after it leaves the list as it was. Where the
  // new file got an access list from its folder (`folder_acl`: see hands_down_acl) and the old one
  // had none, the new one's is dropped. The commit then knows a file stands at the name and
  // renames over it at once.
  Result<Kept> keep(const struct stat& old, const FileAttributes& attributes, mode_t mode,
                    bool folder_acl);
  // Sets the permission bits `mode` (07777), the umask aside.
  VoidResult set_mode(mode_t mode);
  // Puts the new file at the name, replacing what stands there (a file, a link: never what a
  // link leads to; a folder is refused by the kernel, a name in a folder that keeps its names
  // with EPERM, both leaving nothing aside). With `expected`, the name must still hold
  // that file right before the rename, else nothing changes and the answer is Changed.
  Result<Replaced> commit(const std::optional<FileIdentity>& expected = std::nullopt);
  // Puts the new file at the name and keeps what stood there (a file or a link; the caller knows
  // it is no folder) under a hidden name, which is answered and is the caller's from then on;
  // none when the name had become free. On a file system that cannot swap two names, the old
  // entry is first renamed to another hidden name, which `before_aside` is told of, then the new
  // file is renamed to the name, now free, by a rename that fails should the name be taken again
  // meanwhile (`before_move_in` is told first, with the new file's hidden name). A failure of
  // either notice stops the step before it is made.
  Result<std::optional<std::string>> swap_in(const HiddenNameNotice& before_aside = {},
                                             const HiddenNameNotice& before_move_in = {});
  // Puts the new file at the name only while it is free: taken meanwhile, nothing changes and
  // the answer is an Io error EEXIST.
  VoidResult place_at_free_name();

 private:
  FileReplacement(int dir, std::string name, UniqueFd file, std::string hidden);
  // Gives the unnamed file a hidden name of its own in the folder.
  VoidResult link_hidden();
  // Puts the file under the hidden name at the name, over what stands there.
  VoidResult put_over_name();

  int dir_;
  std::string name_;
  UniqueFd file_;
  std::string hidden_;     // the hidden name the file stands under, while it has one
  bool replaces_ = false;  // a file was seen at the name
};

// Whether this process may give a new file the owner and group of the file `old` (its status),
// told without trying: the file is its own user's and in one of its groups, or it may give files
// away (CAP_CHOWN). Where it may not, a replacement would hand the file to this process's user and
// group, so the writers rewrite such a file in place instead.
bool may_give_owner(const struct stat& old);

// Whether the folder `dir` (any descriptor of it, one opened only as a path too) lets no entry be
// renamed or removed: its append-only or immutable flag. A file there cannot be replaced by
// another (a new file may still be added to an append-only folder), so the writers rewrite it in
// place; a commit that would need a hidden name there is refused before it makes one. False where
// the file system keeps no such flags.
bool folder_keeps_its_names(int dir);

// Every byte of `bytes` written to `fd` from its position on.
VoidResult write_all(int fd, std::string_view bytes);
// Every byte of `bytes` written to `fd` from the offset `at` on (its position left alone).
VoidResult write_at(int fd, std::string_view bytes, off_t at);

// For a file that other hard links also name, which a rename would split from them (or one whose
// attributes a new file cannot take): `bytes` written over the open regular file `fd` in place,
// every block the write needs taken before an old byte changes, so that a full disk or a quota
// fails with the old bytes whole. Where the file system can, the new length is reserved first;
// where it cannot, each block of the old range that could lack one is given its bytes again
// (read and written back unchanged, which needs `fd` or its /proc name readable): the holes and
// the extents not plainly allocated that the file system maps (FIEMAP), or, where it maps none,
// every block of the range. Then the bytes past the old end are written (the file cut back to its
// old length if that fails), and only then the old range. Then the file is truncated to the new
// length. Only a process killed (or a device failing) during
// the write itself can leave such a file part old, part new.
VoidResult rewrite_in_place(int fd, std::string_view bytes);

}  // namespace zv
