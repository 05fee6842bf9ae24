// Files too large for a snapshot to hold: a worker hashes one in pieces, and the thread that
// writes objects reads it again from the same descriptor to store it, so a snapshot's memory
// never follows a file's size. The blob stored is always named by the bytes that thread read,
// hashed again as they are stored: a file can change without a new stat in between (through a
// shared writable mapping), so no stat vouches that they are the worker's.
#pragma once

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "process/unique_fd.hpp"
#include "shadow_git/stat_cache.hpp"

namespace zv {

// A file larger than this is hashed and stored in pieces; up to this size it is read whole.
inline constexpr std::size_t kLargeFileBytes = 4 * 1024 * 1024;

// The blob id of the first `size` bytes of `fd`, read from its start in pieces; none when the
// file ends before (it shrank) or cannot be read.
std::optional<git_oid> hash_file_blob(int fd, std::uint64_t size);

// A large file hashed by a worker, waiting to be stored.
struct LargeFile {
  std::string relative;           // its path in the workspace
  UniqueFd fd;                    // the descriptor the worker read
  std::optional<git_oid> hashed;  // the id of the bytes the worker read, when it read them all
  // The stat of the worker's cache entry, when it made one: the entry stays only when the
  // descriptor still has it once the bytes stored are found to be the ones hashed.
  std::optional<FileStamp> vouched;
  // Where the walk keeps the file's blob and cache entry, set from the worker's read: the writer
  // corrects them when what it stores is not what the worker hashed.
  std::optional<git_oid>* blob = nullptr;
  std::optional<TrustedFile>* entry = nullptr;
};

// What a large file's store gave.
struct StoredFile {
  std::optional<git_oid> id;  // the blob stored; none when the file could not be read whole
  bool as_hashed = false;     // the bytes the worker hashed, with the stat it vouched for
};

// Stores the blob of `file`, reading it again, under the id of the bytes read now. The caller
// has found `file.hashed` missing from `odb`.
Result<StoredFile> store_file_blob(git_odb* odb, const LargeFile& file);

}  // namespace zv
