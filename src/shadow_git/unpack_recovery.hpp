// What the engine's start does with the journal a killed import left (see
// unpack_journal_file.hpp): the workspace put back as a failed import puts it back, the last step
// first, without going over a change made since the kill. An entry the import made is removed only
// while it is still the one it made (see EntryIdentity); an entry it set aside goes back only to a
// name that is free or holds the import's own entry; a folder it made goes only when empty; a
// folder's bits and a kept file's times are set back only while they are what the import set.
// What is left is named: an entry changed since, and a set-aside entry whose name was taken since,
// which is kept beside it under a new visible name ("<name>.before-import", then with "-2", ...).
// A journal whose unpack had succeeded (it was removing what it had set aside) is finished
// instead: the set-aside entries still there are removed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace zv {

struct UnpackRecovery {
  std::string safety_id;
  std::string safety_tree;
  bool finished = false;          // the unpack had succeeded: its set-aside entries removed
  std::size_t removed = 0;        // entries it made (or, finished, had set aside), removed
  std::size_t brought_back = 0;   // entries it had set aside, back at their names
  std::size_t set_back = 0;       // folder bits and kept files' times set back
  std::vector<std::string> left;  // paths changed since the kill, left as found
  // Set-aside entries whose name was taken since: the name, and where the old entry now is.
  std::vector<std::pair<std::string, std::string>> kept_beside;
  std::optional<std::string> failure;  // the first step that could not be undone, and why
};

// Where an import keeps its journal in the data directory.
inline std::filesystem::path import_journal_path(const std::filesystem::path& data_dir) {
  return data_dir / "import.journal";
}

// Puts back the unpack whose journal is at `journal` into `workspace`, then removes the journal.
// None when there is no journal (or one without a whole header: nothing was done yet).
Result<std::optional<UnpackRecovery>> put_back_killed_unpack(
    const std::filesystem::path& journal, const std::filesystem::path& workspace);

// The warning line that tells of a recovery.
std::string recovery_message(const UnpackRecovery& recovery);

// How the user puts the workspace back by hand: the safety snapshot's tree for restore_snapshot.
std::string safety_restore_hint(std::string_view safety_tree, std::string_view safety_id);

}  // namespace zv
