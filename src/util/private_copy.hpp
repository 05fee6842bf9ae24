// A private copy of a file that someone else may go on changing: the bytes it holds when the copy
// starts, in a file of the engine's own that has no name (it goes when its descriptor closes, also
// when the process dies), so reading the copy twice gives the same bytes both times.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "process/unique_fd.hpp"

namespace zv {

// Copies the first bytes of the open file `fd`, as many as its size when the copy starts (so a
// file that grows meanwhile is not copied forever), into an unnamed file in `folder`, which must
// exist. The copy is opened for reading and writing at offset 0; `fd`'s offset is left alone.
Result<UniqueFd> private_copy(int fd, const std::filesystem::path& folder);

}  // namespace zv
