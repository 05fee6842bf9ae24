// A file of the engine's own for a private copy of something that someone else may go on
// changing: it has no name (it goes when its descriptor closes, also when the process dies), so
// nobody else can open it and change what the engine reads back from it.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "process/unique_fd.hpp"

namespace zv {

// A new empty file without a name in `folder` (a folder that exists, never reached through a link
// at its name), open for reading and writing at offset 0: an O_TMPFILE, or where the file system
// has none, a new hidden name removed at once.
Result<UniqueFd> private_file(const std::filesystem::path& folder);

}  // namespace zv
