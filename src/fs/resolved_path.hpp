// A path of a file method resolved once, the way the kernel resolves it ("." dropped, ".."
// climbing from where the path really is, links followed), into an open folder and the name of
// the entry in it that a change acts on or a look looks at. Every file method reaches its path
// this way, so no length limit of the kernel's whole-path calls (PATH_MAX) stands between what
// one method makes and what another reads, finds, lists or deletes. The change is then made through
// that folder, so the folder that was judged is the folder that is changed: a folder swapped for a
// link on the way afterwards redirects nothing. Folders that must be made on the way are made one
// at a time in the folder above, then opened without following a link; none is made in the guarded
// folder. Failures carry the errno the same change made by path would have given.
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

// A resolution that makes nothing, for reads, listings and existence checks, and for the refusals
// a change meets before it takes the slot.
struct LookedUp {
  // The folder that holds the path's last name and that name as written (a link there is not
  // followed here; the kernel follows it when the entry is opened or looked at from the folder),
  // or the folder itself when the path names one. None when the road is cut: a folder on the
  // way missing or a file, a link loop, a NUL byte.
  std::optional<ResolvedPath> at;
  // Whether the change the path names would land in the guarded folder, folders still missing
  // taken as those a write would make there (a ".." climbing back out of them). With
  // `follow_last` a link as the last name counts where it leads (a write), without it as the
  // entry itself (a removal).
  bool guarded = false;
};
LookedUp look_up(const std::filesystem::path& path, std::optional<DirIdentity> guarded,
                 bool follow_last);

// For a look that judges nothing on the way (a read, a listing, an existence check): the kernel
// resolves the path in one call, as the walk above would, once it is short enough for one call
// (PATH_MAX bytes); the folders of a longer one are walked first, until what is left fits.
struct LookPath {
  UniqueFd folder;   // the folder walked to; none when the whole path fits one call
  std::string rest;  // resolved by the kernel from `folder`, or as it stands without one
  int dir_fd() const;
};
// Fails with the errno the kernel gives for the folders walked (a missing folder, a file on the
// way, a link loop) or for a NUL byte.
Result<LookPath> look_path(const std::filesystem::path& path);

}  // namespace zv
