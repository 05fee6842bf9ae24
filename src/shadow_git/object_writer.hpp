// Every object the engine writes into its shadow repository goes through here. libgit2, when a
// lookup misses, re-reads the pack folder in case another program added a pack, and it looks up
// every object it is asked to write first: one scan of the pack folder per new object. The
// engine is the only writer of its repository, so here a lookup asks the loose folder and the
// packs the object database knows, and a missing object goes straight to the loose-object
// writer. A git program the engine runs may add a pack (a bundle unpacked): `take_in_new_packs`
// after that run makes the object database know it.
#pragma once

#include <git2.h>

#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace zv::git {

// Whether `odb` holds `id` loose or in a pack it knows; the pack folder is not read again.
// Safe on any thread.
bool holds_object(git_odb* odb, const git_oid& id);

// Stores the object `bytes` of `type` under `id`, computed from them already (they are not
// hashed again), unless `odb` holds it. Several threads may store at once.
VoidResult store_object(git_odb* odb, const git_oid& id, std::string_view bytes, git_object_t type);

// Hashes `bytes` as an object of `type`, stores it unless held, and gives its id.
Result<git_oid> write_object(git_odb* odb, std::string_view bytes, git_object_t type);

// Writes `bytes` as a blob unless the object database already holds it; returns its id.
Result<git_oid> write_blob_if_missing(git_repository* repo, std::string_view bytes);

// The same as store_object for a blob.
inline VoidResult store_hashed_blob(git_odb* odb, const git_oid& id, std::string_view bytes) {
  return store_object(odb, id, bytes, GIT_OBJECT_BLOB);
}

// A stream of the loose-object writer of `odb` for an object of `size` bytes, null when no
// backend of `odb` writes in pieces. It hashes nothing: its finalize_write names the object by
// the id it is given, and it is released by its own free.
Result<git_odb_stream*> open_loose_stream(git_odb* odb, std::uint64_t size, git_object_t type);

// Makes the object database of `repo` know the packs added to its folder since it last looked.
VoidResult take_in_new_packs(git_repository* repo);

}  // namespace zv::git
