// What the engine's start does with the journal a killed import left (see
// unpack_journal_file.hpp): the workspace put back as a failed import puts it back, the last step
// first, without going over a change made since the kill. An entry the import made is removed only
// while it is still the one it made (see EntryIdentity); an entry it set aside goes back only to a
// name that is free or holds the import's own entry; a folder it made goes only when empty; a
// folder's bits and a kept file's times are set back only while they are what the import set.
// What is left is named: an entry changed since, and a set-aside entry whose name was taken since,
// which is kept beside it under a new visible name ("<name>.before-import", then with "-2", ...).
// A journal whose unpack had succeeded (it was removing what it had set aside) is finished
// instead: the set-aside entries still there are removed, each only at a hidden name of the
// engine's and while it is the entry the journal says was set aside.
// The journal is read as untrusted input (see unpack_journal_file.hpp): each step is resolved
// below the workspace one name at a time, following no link and never entering the data
// directory or a repository folder; a journal that breaks a rule, or that names the data
// directory, is not used at all (kept, with a warning). A journal for another workspace is left
// for a start on that one. A put-back that meets an error, or a folder of steps it cannot open
// by its names (renamed or moved away since, or a link put at a name), keeps the journal, each
// step it did marked there, so that the next start tries the rest again; the steps of such a
// folder are not done at all (nor those that make or change a folder holding it), so that a
// start once it is back at its names puts it back in order.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "shadow_git/unpack_journal_file.hpp"
#include "util/data_directory.hpp"

namespace zv {

struct UnpackRecovery {
  std::string safety_id;
  std::string safety_tree;
  // The journal is another workspace's (this path): left alone, nothing done.
  std::optional<std::string> other_workspace;
  // ... and it lay in a data directory that travels with its workspace (the default .ostrel),
  // so it came with a copy or a clone of the folder: moved aside to this path.
  std::optional<std::string> set_aside_as;
  // The journal breaks a rule (why): not used, nothing done, kept.
  std::optional<std::string> refused;
  bool finished = false;  // the unpack had succeeded: its set-aside entries removed
  // Entries it made at names that were free before it (or, finished, the entries it had set
  // aside), removed.
  std::size_t removed = 0;
  std::size_t brought_back = 0;   // entries it had set aside, back at their names
  std::size_t set_back = 0;       // folder bits and kept files' times set back
  std::vector<std::string> left;  // paths changed since the kill, left as found
  // Set-aside entries whose name was taken since: the name, and where the old entry now is.
  std::vector<std::pair<std::string, std::string>> kept_beside;
  // A folder of steps that could not be opened by its names (renamed or moved away since the
  // kill, or a link put at a name): nothing in it was done, and its steps are left in the journal.
  struct Unreached {
    std::string path;           // relative to the workspace, with a final "/"
    std::size_t entries = 0;    // the import's entries in it
    std::size_t set_aside = 0;  // the entries it had set aside in it
  };
  std::vector<Unreached> unreached;
  std::optional<std::string> failure;  // the first step that could not be undone, and why
  // With a failure or a folder not reached: the steps left for the next start.
  std::size_t steps_left = 0;
  std::string journal;  // where the journal is (kept, unless all was done)
};

// Puts back the unpack whose journal is at `journal` (in the data directory, whose identity is
// its folder's) into `workspace`, then removes the journal, unless it is kept (see above). A
// journal of another workspace folder (another device or inode; a path alone that differs is
// this workspace moved) is left for that workspace where `origin` is a named data directory,
// which workspaces may share; in the default one, which moves and is copied with its workspace,
// it is set aside under a name of its own, so that imports run. None when there is no journal
// (or one without a whole header: nothing was done yet, and it is removed). An error: the journal
// could not be read, is not the engine's own file or is of another form; it is kept.
Result<std::optional<UnpackRecovery>> put_back_killed_unpack(const JournalPlace& journal,
                                                             const std::filesystem::path& workspace,
                                                             DataDirOrigin origin);
// The same for the journal at `journal`, as in a named data directory.
Result<std::optional<UnpackRecovery>> put_back_killed_unpack(
    const std::filesystem::path& journal, const std::filesystem::path& workspace);

// The warning line that tells of a recovery.
std::string recovery_message(const UnpackRecovery& recovery);
// The warning line of a journal that could not be used.
std::string unusable_journal_message(const std::filesystem::path& journal,
                                     const ZevirodevError& error);

// How the user puts the workspace back by hand: the safety snapshot's tree for restore_snapshot.
std::string safety_restore_hint(std::string_view safety_tree, std::string_view safety_id);

}  // namespace zv
