// Unpacks tar archives received from elsewhere (snapshot archives into the workspace, unified
// bundles into a private directory) so that no entry can reach outside the destination:
//   - entry paths lose a leading "/" and every "." component; a ".." component, or a path with
//     nothing left, skips the entry;
//   - entry paths are walked one folder at a time from a descriptor of the destination, missing
//     folders created (0777 before the umask); links on the way are followed only while they
//     stay inside, so no symbolic link can lead an entry outside, and a path costs time linear
//     in its depth;
//   - files are created anew (an existing file or link is removed first, never followed) with the
//     header's permission bits and modification time (time 0 set as 1 s); owners and extended
//     attributes are never applied; a file larger than the space left on the destination's
//     file system (a sparse file by its full size) fails the unpack before it is written; in a
//     checked unpack into a workspace, a file already standing there exactly as the entry would
//     make it is kept, and only given the header's times (see kept_file.hpp);
//   - symbolic links whose target is absolute or climbs out of the destination, by its words or
//     resolved against what is on disk (links already there or made earlier included), are
//     skipped, and after the last entry each link made is resolved again and removed when a later
//     entry turned it outward; hard links must name an existing non-directory inside the
//     destination, resolved the same way;
//   - directory entries are applied after the last entry, deepest first; an existing directory
//     is kept (never followed through a link) and gets the header's permission bits.
// The first failure stops the unpack with an Io error naming the entry and the destination;
// what was written before it stays, unless the unpack is of a checked archive into a workspace
// (`unpack_checked_tar_gz`), which puts it back. An archive checked first (`check_tar_gz`) is
// read whole before anything is written, so a damaged or cut one fails with nothing written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "process/unique_fd.hpp"
#include "shadow_git/unpack_journal_file.hpp"
#include "shadow_git/workspace_walk.hpp"

namespace zv {

struct UnpackOptions {
  // The destination is the workspace: entries, link targets and hard-link sources with a
  // component that names the repository folder (".git" in any of its aliases), or that lead
  // into `data_dir`, are skipped, lexically and after links are resolved.
  bool workspace = false;
  std::optional<DirIdentity> data_dir;
  // Symbolic and hard links are skipped (a destination that needs plain files only).
  bool skip_links = false;
};

// An archive named by a client, open for reading: a regular file (a FIFO or a device is refused
// without waiting on it).
struct OpenedArchive {
  std::filesystem::path path;  // for messages
  UniqueFd fd;

  static Result<OpenedArchive> open(const std::filesystem::path& path);
};

// Gunzips `archive` (which must be gzip data, one member or several) and unpacks the tar stream
// into `destination`, which is created with its parents when it does not exist. The gzip file is
// read to its end after the tar stream's: a member that ends early or whose trailer does not
// match fails the unpack before the directory entries are applied.
VoidResult unpack_tar_gz(OpenedArchive archive, const std::filesystem::path& destination,
                         const UnpackOptions& options);
VoidResult unpack_tar_gz(const std::filesystem::path& archive,
                         const std::filesystem::path& destination, const UnpackOptions& options);

// An archive that `check_tar_gz` read whole: its private copy, and the space its files take.
struct CheckedArchive {
  OpenedArchive copy;
  std::uint64_t bytes_added = 0;  // each file's size rounded up to the file system's blocks
};

// Reads the whole of `archive` as `unpack_tar_gz` into `destination` with `options` reads it,
// writing nothing there: every gzip member to its trailer (zero padding after the last checked,
// its holes skipped), every tar header and extension record, the body of every file the unpack
// would write. Refuses a path the unpack could not create: a name longer than the destination's
// file system takes (its NAME_MAX), a path longer than PATH_MAX. The bytes read from the client's
// file are copied as they are read, padding left out, to a private file in `copy_folder` (one
// without a name, gone with its descriptor), returned to be unpacked in place of the client's
// file: what is unpacked is what was checked, however that file changes meanwhile, and a file
// that is not gzip data is refused at its start without being copied. A damaged, cut or
// non-gzip archive fails here with the unpack's own texts.
Result<CheckedArchive> check_tar_gz(const OpenedArchive& archive,
                                    const std::filesystem::path& destination,
                                    const UnpackOptions& options,
                                    const std::filesystem::path& copy_folder);

// Unpacks a checked archive as `unpack_tar_gz` does, into a workspace that must be left as it
// was when the unpack fails. Before the first write, the space its files take is compared with
// the space left there: too little is the disk-full error, nothing written. What fails after the
// first write (a write error, a folder made read-only or a disk filled meanwhile) puts back
// everything the unpack changed (files and links it replaced come back, what it made is
// removed); the error's text then says so after the failure's own, or, when putting back fails
// too, says why, followed by `put_back_by` (how the user can put it back).
// With `kept`, the unpack's steps are also written to a journal file as they are made (see
// unpack_journal_file.hpp), created only where none stands (else standing_journal_error, nothing
// written) and removed once the workspace is settled or put back: a start after a killed unpack,
// or after a put-back that failed (the journal is then kept, and the text says so), finds it and
// puts the workspace back (see unpack_recovery.hpp).
struct KeptJournal {
  JournalPlace place;
  std::string safety_id;
  std::string safety_tree;
  std::function<void()> appended;  // told after each step's record is in the file
};
VoidResult unpack_checked_tar_gz(CheckedArchive archive, const std::filesystem::path& destination,
                                 const UnpackOptions& options, std::string_view put_back_by,
                                 const std::optional<KeptJournal>& kept = std::nullopt);

}  // namespace zv
