// An archive's file that already stands in the workspace byte for byte need not be written again:
// the unpack keeps the file there (setting only its times) when nothing would tell it from the
// new file it would make, other than its inode and change time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "process/unique_fd.hpp"

namespace zv {

// What a file made in a folder gets from the folder.
struct NewFileTraits {
  // False where a new file would carry more than a kept one may hold (the folder's default
  // access list), or where that cannot be told (its group, in a folder of another group that
  // does not hand it down: some file systems are mounted to hand it down anyway).
  bool comparable = false;
  gid_t group = 0;  // the group a new file there gets: the folder's

  // `folder`: any descriptor of the folder (one opened only as a path too).
  static NewFileTraits of(int folder);
};

// The file at `name` in `folder`, opened for reading, when it is a regular file holding exactly
// `bytes` with the permission bits `mode`, owned by this process's user and by `traits.group`,
// with one link and no extended attributes (`st` its status then); else an empty descriptor.
UniqueFd open_if_it_holds(int folder, const std::string& name, std::string_view bytes, mode_t mode,
                          const NewFileTraits& traits, struct stat& st);

}  // namespace zv
