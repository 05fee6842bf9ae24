// A path of a file method resolved once, the way the kernel resolves it ("." dropped, ".."
// climbing from where the path really is, links followed), into an open folder and the name of
// the entry in it that a change acts on. The change is then made through that folder, so the
// folder that was judged is the folder that is changed: a folder swapped for a link on the way
// afterwards redirects nothing. Folders that must be made on the way are made one at a time in
// the folder above, then opened without following a link; none is made in the guarded folder.
// Failures carry the errno the same change made by path would have given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "shadow_git/beneath_walk.hpp"
#include "shadow_git/workspace_walk.hpp"

namespace zv {

struct ResolvedPath {
  BeneathDir folder;  // open, with the real names that lead to it from "/"
  std::string name;   // the entry the change acts on; empty when the path names `folder` itself
  // `folder` is the guarded folder or lies below it, or the walk stopped rather than make a folder
  // there (then `folder` is where it stopped). Nothing may be changed then.
  bool guarded = false;

  // The device and inode of the entry (of `folder` when `name` is empty), a link not followed.
  Result<DirIdentity> entry_identity() const;
};

// For a write: the missing folders on the way are made, and a link as the last name is followed
// through the walk, so `name` is an entry that is not a link, or one still to be created, to be
// opened without following a link. A path that names a folder ends with `name` empty.
Result<ResolvedPath> resolve_to_write(const std::filesystem::path& path,
                                      std::optional<DirIdentity> guarded);
// For a folder to make: every missing folder of the path is made; `name` is empty.
Result<ResolvedPath> resolve_to_make_folders(const std::filesystem::path& path,
                                             std::optional<DirIdentity> guarded);
// For a removal: the last name is the entry itself, a link there not followed.
Result<ResolvedPath> resolve_to_remove(const std::filesystem::path& path,
                                       std::optional<DirIdentity> guarded);

}  // namespace zv
