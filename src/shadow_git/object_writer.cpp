#include "shadow_git/object_writer.hpp"

#include <git2/sys/odb_backend.h>

#include "shadow_git/git_handles.hpp"

namespace zv::git {

bool holds_object(git_odb* odb, const git_oid& id) {
  return git_odb_exists_ext(odb, &id, GIT_ODB_LOOKUP_NO_REFRESH) == 1;
}

VoidResult store_object(git_odb* odb, const git_oid& id, std::string_view bytes,
                        git_object_t type) {
  // Writing only what is missing keeps an unchanged workspace from rewriting (and re-freshening)
  // every loose object it already has.
  if (holds_object(odb, id)) return {};
  // The backends come in libgit2's order (the repository's own before alternates), the packs
  // first, which write nothing whole: the first that writes is the loose folder, the one
  // git_odb_write itself would hand the bytes to after its lookup.
  const std::size_t count = git_odb_num_backends(odb);
  for (std::size_t i = 0; i < count; ++i) {
    git_odb_backend* backend = nullptr;
    if (git_odb_get_backend(&backend, odb, i) < 0 || backend->write == nullptr) continue;
    const int rc = backend->write(backend, &id, bytes.data(), bytes.size(), type);
    if (rc == GIT_PASSTHROUGH) continue;
    return check(rc);
  }
  git_oid written;
  return check(git_odb_write(&written, odb, bytes.data(), bytes.size(), type));
}

Result<git_oid> write_object(git_odb* odb, std::string_view bytes, git_object_t type) {
  git_oid id;
  ZV_TRY(check(git_odb_hash(&id, bytes.data(), bytes.size(), type)));
  ZV_TRY(store_object(odb, id, bytes, type));
  return id;
}

Result<git_oid> write_blob_if_missing(git_repository* repo, std::string_view bytes) {
  git_odb* raw_odb = nullptr;
  ZV_TRY(check(git_repository_odb(&raw_odb, repo)));
  const OdbPtr odb(raw_odb);
  const git_oid id = hash_blob(bytes);
  ZV_TRY(store_hashed_blob(odb.get(), id, bytes));
  return id;
}

Result<git_odb_stream*> open_loose_stream(git_odb* odb, std::uint64_t size, git_object_t type) {
  const std::size_t count = git_odb_num_backends(odb);
  for (std::size_t i = 0; i < count; ++i) {
    git_odb_backend* backend = nullptr;
    if (git_odb_get_backend(&backend, odb, i) < 0 || backend->writestream == nullptr) continue;
    git_odb_stream* stream = nullptr;
    const int rc = backend->writestream(&stream, backend, size, type);
    if (rc == GIT_PASSTHROUGH) continue;
    ZV_TRY(check(rc));
    return stream;
  }
  return nullptr;
}

VoidResult take_in_new_packs(git_repository* repo) {
  git_odb* raw_odb = nullptr;
  ZV_TRY(check(git_repository_odb(&raw_odb, repo)));
  const OdbPtr odb(raw_odb);
  return check(git_odb_refresh(odb.get()));
}

}  // namespace zv::git
