// Files too large for a snapshot to hold: a worker hashes one in pieces, and the thread that
// writes objects reads it again from the same descriptor to store it, so a snapshot's memory
// never follows a file's size. The blob stored is always the one of the bytes that thread read.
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
  std::string relative;  // its path in the workspace
  UniqueFd fd;           // the descriptor the worker read
  std::uint64_t size = 0;
  std::optional<git_oid> hashed;  // the id of the worker's `size` bytes, when it read them all
  // The stat that vouches for the file's bytes as the stat cache would (the worker's cache
  // entry): while the descriptor still has it, the bytes are the hashed ones.
  std::optional<FileStamp> vouched;
  // Where the walk keeps the file's blob and cache entry, set from the worker's read: the writer
  // corrects them when what it stores is not what the worker hashed.
  std::optional<git_oid>* blob = nullptr;
  std::optional<TrustedFile>* entry = nullptr;
};

// What a large file's store gave.
struct StoredFile {
  std::optional<git_oid> id;  // the blob stored; none when the file could not be read whole
  bool as_hashed = false;     // surely the bytes the worker hashed
};

// Stores the blob of `file`, reading it again. The worker's id is kept when its bytes are
// vouched for and still the same after the read; otherwise the bytes read now are hashed as
// they are stored. The caller has found `file.hashed` missing from `odb`.
Result<StoredFile> store_file_blob(git_odb* odb, const LargeFile& file);

}  // namespace zv
