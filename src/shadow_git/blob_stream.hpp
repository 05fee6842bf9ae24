// A blob given to libgit2 in pieces, for files too large to hold in memory: hashed as it comes,
// stored as it comes, or both. Whatever is not finished is dropped when the stream goes (a
// half-written loose object never reaches its place).
#pragma once

#include <git2.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "shadow_git/git_handles.hpp"

namespace zv::git {

class BlobStream {
 public:
  // Hashes a blob of `size` bytes and keeps nothing (no repository needed, safe on any thread).
  static Result<BlobStream> hashing(std::uint64_t size);
  // Hashes a blob of `size` bytes and stores it in `odb` under the id of its bytes.
  static Result<BlobStream> hashing_and_storing(git_odb* odb, std::uint64_t size);
  // Stores a blob of `size` bytes whose id is known already, without hashing it again; none
  // when no backend of `odb` writes in pieces.
  static Result<std::optional<BlobStream>> storing_known(git_odb* odb, std::uint64_t size);

  BlobStream(BlobStream&& other) noexcept;
  BlobStream& operator=(BlobStream&&) = delete;
  ~BlobStream();

  // Exactly `size` bytes in all must be written before a finish.
  VoidResult write(std::string_view bytes);
  // The id of the bytes written (stored, for a stream that stores). Not for `storing_known`.
  Result<git_oid> finish();
  // Stores the bytes written under `id`, which the caller vouches is theirs. For
  // `storing_known` only.
  VoidResult finish_as(const git_oid& id);

 private:
  BlobStream(git_odb_stream* stream, bool hashed, OdbPtr own_odb)
      : stream_(stream), hashed_(hashed), own_odb_(std::move(own_odb)) {}

  git_odb_stream* stream_;
  bool hashed_;     // opened through the object database, which hashes what it passes on
  OdbPtr own_odb_;  // the database that keeps nothing, for a stream that only hashes
};

}  // namespace zv::git
