// What an unpack into the workspace changed, in the order it changed it, so that an unpack that
// fails part way can put the workspace back as it was. A file or link that an entry replaces is
// not removed but moved aside under a hidden name in its own folder (one snapshots skip, see
// is_replacement_temporary): putting back is a rename,
// which keeps its bytes, mode, times, owner and hard links whatever they are, and what was
// moved aside is removed only once the whole unpack has succeeded (so until then it still takes
// its space on the disk).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "error.hpp"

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

  // The unpack made `name` in `folder`: a file or link, or a folder.
  void made(Folder folder, std::string name, bool is_folder);
  // Moves the file or link at `name` in `folder` (open as `dir`) aside, so that the unpack can
  // write there (the caller knows it is no folder). 0, or the errno of the failure.
  int set_aside(int dir, Folder folder, const std::string& name);
  // What stood at `name` in `folder` has been moved to the hidden name `aside` already.
  void was_set_aside(Folder folder, std::string name, std::string aside);
  // The unpack gave the folder `name` in `folder` other permission bits; `mode` were its own.
  void mode_changed(Folder folder, std::string name, mode_t mode);
  // The unpack set the times of the file `name` in `folder`, which it kept; `times` (access,
  // modification) were its own.
  void times_changed(Folder folder, std::string name, const struct timespec (&times)[2]);

  bool empty() const { return steps_.empty(); }

  // Undoes every step, the last first: what was made is removed, what was moved aside comes
  // back, permission bits are set back. A step that fails does not stop the others; the first
  // failure is returned.
  VoidResult put_back(const BeneathRoot& root);
  // After a whole unpack: removes what was moved aside, and forgets every step.
  void settle(const BeneathRoot& root);

 private:
  struct Step {
    enum class Kind { Made, MadeFolder, SetAside, ModeChanged, TimesChanged } kind;
    Folder folder;
    std::string name;
    std::string aside;              // SetAside: the hidden name
    mode_t mode = 0;                // ModeChanged: the bits it had
    struct timespec times[2] = {};  // TimesChanged: the times it had
  };
  std::vector<Step> steps_;
};

}  // namespace zv
