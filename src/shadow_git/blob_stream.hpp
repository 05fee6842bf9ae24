// A blob given to libgit2 in pieces, for files too large to hold in memory: hashed as it comes,
// or hashed and stored as it comes. Whatever is not finished is dropped when the stream goes (a
// half-written loose object never reaches its place).
#pragma once

#include <git2.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "error.hpp"
#include "shadow_git/git_handles.hpp"

namespace zv::git {

class BlobStream {
 public:
  // Hashes a blob of `size` bytes and keeps nothing (no repository needed, safe on any thread).
  static Result<BlobStream> hashing(std::uint64_t size);
  // Hashes a blob of `size` bytes and stores it in `odb` under the id of its bytes. Where a
  // backend of `odb` writes in pieces, it compresses each piece on the caller's thread while a
  // thread of the stream's own hashes the same piece, so storing costs little more than
  // compressing.
  static Result<BlobStream> hashing_and_storing(git_odb* odb, std::uint64_t size);

  BlobStream(BlobStream&& other) noexcept;
  BlobStream& operator=(BlobStream&&) = delete;
  ~BlobStream();

  // Exactly `size` bytes in all must be written before a finish; `bytes` is done with when the
  // call returns.
  VoidResult write(std::string_view bytes);
  // The id of the bytes written (stored under it, for a stream that stores).
  Result<git_oid> finish();

 private:
  class SideHash;

  BlobStream(git_odb_stream* stream, bool hashed, OdbPtr own_odb);

  git_odb_stream* stream_;
  bool hashed_;     // opened through the object database, which hashes what it passes on
  OdbPtr own_odb_;  // the database that keeps nothing, for a stream that only hashes
  // For a backend's own stream, which hashes nothing: the hash of the same bytes, made beside.
  std::unique_ptr<SideHash> side_;
};

}  // namespace zv::git
