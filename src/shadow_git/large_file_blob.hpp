// Files too large for a snapshot to hold: the worker that finds one hashes it in pieces and, when
// its object is missing, reads it again from the same descriptor to store it, so a snapshot's
// memory never follows a file's size. The blob stored is always named by the bytes read while
// storing, hashed as they are stored: a file can change without a new stat in between (through a
// shared writable mapping), so no stat vouches that they are the ones hashed before.
#pragma once

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "error.hpp"

namespace zv {

// A file larger than this is hashed and stored in pieces; up to this size it is read whole.
inline constexpr std::size_t kLargeFileBytes = 4 * 1024 * 1024;

// The blob id of the first `size` bytes of `fd`, read from its start in pieces; none when the
// file ends before (it shrank) or cannot be read.
std::optional<git_oid> hash_file_blob(int fd, std::uint64_t size);

// Stores the blob of the file open as `fd`, read from its start, under the id of the bytes read
// now, and gives that id; none when the file could not be read whole. Several threads may store
// at once.
Result<std::optional<git_oid>> store_file_blob(git_odb* odb, int fd);

}  // namespace zv
