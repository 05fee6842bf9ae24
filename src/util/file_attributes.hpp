// The extended attributes of a file, its access list (`system.posix_acl_access`) among them, read
// from one open file to be given to another: what a file replaced by a new one must keep so that
// the new one admits the same users and carries the same labels.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace zv {

class FileAttributes {
 public:
  // The attributes of the open file `fd` that this process can see (one without privileges sees
  // no trusted.* names), but for a file capability (`security.capability`), which belongs to the
  // bytes it was granted to and never goes to a file with other bytes, as the kernel drops it
  // from a file written to: a file without any costs one listing call. A value this process may
  // not read leaves the set incomplete (see give_to); a file system without attributes gives
  // none.
  static Result<FileAttributes> of(int fd);
  // A set that could not be read at all: give_to refuses it.
  static FileAttributes unknown();

  bool empty() const { return entries_.empty() && complete_; }
  bool has_access_acl() const;

  // What give_to did.
  enum class Given {
    All,      // every attribute stands on the file
    Refused,  // the set is incomplete, or the kernel or the file system would not take one
  };
  // Sets each attribute on the open file `fd`, in the order listed. An access list also sets the
  // group bits of the file's mode to its mask. Refused where one is not permitted to this process
  // or not supported there (EPERM, EACCES, EOPNOTSUPP): those before it stay set.
  Result<Given> give_to(int fd) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;  // name, value
  bool complete_ = true;
};

// Whether a file made in the folder `folder` (any descriptor of it, one opened only as a path too)
// gets the folder's default access list as its own; true where that cannot be told.
bool hands_down_acl(int folder);

// Drops the access list of the open file `fd`, if it has one: its mode stays as it was.
VoidResult remove_access_acl(int fd);

}  // namespace zv
