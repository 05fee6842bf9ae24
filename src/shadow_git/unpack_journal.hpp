// What an unpack into the workspace changed, in the order it changed it, so that an unpack that
// fails part way can put the workspace back as it was. A file or link that an entry replaces is
// not removed but moved aside under a hidden name in its own folder (one snapshots skip, see
// is_replacement_temporary): putting back is a rename,
// which keeps its bytes, mode, times, owner and hard links whatever they are, and what was
// moved aside is removed only once the whole unpack has succeeded (so until then it still takes
// its space on the disk).
// With a file attached (see unpack_journal_file.hpp), each step is also written there before its
// effect, so that a start after a killed unpack can put it back (see unpack_recovery.hpp): the
// `will_*` calls write only there, and the caller makes the step only when they succeed.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "shadow_git/unpack_journal_file.hpp"

namespace zv {

class BeneathRoot;

class UnpackJournal {
 public:
  // A folder below the destination by the real names that lead to it, each folder held once
  // and shared by the folders below it (null: the destination itself), so that the folders
  // of a deep path cost their number, not its square.
  struct FolderName;
  using Folder = std::shared_ptr<const FolderName>;
  struct FolderName {
    Folder parent;
    std::string name;
  };
  static Folder child(Folder parent, std::string name);
  static Folder folder_of(const std::vector<std::string>& names);
  static std::vector<std::string> names_of(const Folder& folder);

  // Steps are written to `file` from now on.
  void attach(JournalWriter file) { file_.emplace(std::move(file)); }
  bool has_file() const { return file_.has_value(); }

  // The unpack made `name` in `folder`: a file or link, or a folder.
  void made(Folder folder, std::string name, bool is_folder);
  // The unpack made the folder `name` in `folder` just now; `st` is what it is. The file gets the
  // record after the folder is made: a failure to write it fails the next `written()`.
  void made_folder(Folder folder, std::string name, const struct stat& st);
  // Moves the file or link at `name` in `folder` (open as `dir`), `st` as the caller found it,
  // aside, so that the unpack can write there (the caller knows it is no folder). 0, or the errno
  // of the failure.
  int set_aside(int dir, Folder folder, const std::string& name, const struct stat& st);
  // What stood at `name` in `folder` has been moved to the hidden name `aside` already.
  void was_set_aside(Folder folder, std::string name, std::string aside);
  // The unpack gave the folder `name` in `folder` other permission bits; `mode` were its own.
  void mode_changed(Folder folder, std::string name, mode_t mode);
  // The unpack set the times of the file `name` in `folder`, which it kept; `times` (access,
  // modification) were its own.
  void times_changed(Folder folder, std::string name, const struct timespec (&times)[2]);

  // Before each effect, its record in the file (nothing without one).
  // The free name `name` is about to be made a folder (made_folder follows once it is).
  VoidResult will_make_folder(const Folder& folder, const std::string& name);
  // A new file is about to be created under the hidden name `hidden` of `folder`.
  VoidResult will_write_hidden(const Folder& folder, const std::string& hidden);
  // The file under `hidden`, now `st`, is about to swap places with what stands at `name`
  // (`old` as the caller found it).
  VoidResult will_replace(const Folder& folder, const std::string& name, const std::string& hidden,
                          const struct stat& st, const struct stat& old);
  // The file under `hidden`, now `st`, is about to be renamed to the free name `name`.
  VoidResult will_move_in(const Folder& folder, const std::string& name, const std::string& hidden,
                          const struct stat& st);
  // The file or hard link `st` is about to be put at the free name `name`.
  VoidResult will_make(const Folder& folder, const std::string& name, const struct stat& st);
  // A symbolic link to `target` is about to be made at the free name `name`.
  VoidResult will_make_link(const Folder& folder, const std::string& name,
                            const std::string& target);
  // What stands at `name`, `old` as the caller found it, is about to be renamed to the hidden
  // name `aside`.
  VoidResult will_set_aside(const Folder& folder, const std::string& name, const std::string& aside,
                            const struct stat& old);
  // The entry at `name` is in place, `st` just now (its change time with it), and the import
  // touches it no more. A failure to write the record fails the next `written()`.
  void placed(const Folder& folder, const std::string& name, const struct stat& st);
  // The folder `name`, now `st`, is about to get the permission bits `mode`.
  VoidResult will_change_mode(const Folder& folder, const std::string& name, const struct stat& st,
                              mode_t mode);
  // The kept file `name`, now `st`, is about to get the time `time` (access and modification).
  VoidResult will_set_times(const Folder& folder, const std::string& name, const struct stat& st,
                            const struct timespec& time);
  // The first failure to write a record that came after its effect.
  VoidResult written() const;

  bool empty() const { return steps_.empty(); }

  // Undoes every step, the last first: what was made is removed, what was moved aside comes
  // back, permission bits are set back. A step that fails does not stop the others; the first
  // failure is returned.
  VoidResult put_back(const BeneathRoot& root);
  // After a whole unpack: removes what was moved aside, and forgets every step.
  void settle(const BeneathRoot& root);
  // Removes the file, once the workspace is settled or put back.
  void remove_file();
  // Closes the file and leaves it, for the next start to put back what is left.
  void keep_file() { file_.reset(); }

 private:
  struct Step {
    enum class Kind { Made, MadeFolder, SetAside, ModeChanged, TimesChanged } kind;
    Folder folder;
    std::string name;
    std::string aside;              // SetAside: the hidden name
    mode_t mode = 0;                // ModeChanged: the bits it had
    struct timespec times[2] = {};  // TimesChanged: the times it had
  };
  VoidResult record(JournalRecord record, const Folder& folder);
  std::uint64_t number(const Folder& folder);

  std::vector<Step> steps_;
  std::optional<JournalWriter> file_;
  std::optional<ZevirodevError> unwritten_;
};

}  // namespace zv
