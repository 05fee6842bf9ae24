#include "shadow_git/git_handles.hpp"

#include <git2/sys/odb_backend.h>

namespace zv::git {

void ensure_initialised() {
  static const int once = [] {
    const int rc = git_libgit2_init();
    // The shadow repository reads its own config only: the user's global, XDG and system files
    // have no say in it, and a HOME the engine may not read cannot stop it from opening.
    for (const git_config_level_t level : {GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG,
                                           GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_PROGRAMDATA}) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
    }
    return rc;
  }();
  (void)once;
}

std::string to_hex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return std::string(buf, GIT_OID_HEXSZ);
}

Result<git_oid> parse_tree_id(std::string_view text) {
  git_oid oid;
  if (text.empty() || git_oid_fromstrn(&oid, text.data(), text.size()) < 0) {
    return fail(ZevirodevError::InvalidOperation("Invalid OID: " + std::string(text)));
  }
  return oid;
}

Result<git_oid> write_blob_if_missing(git_repository* repo, std::string_view bytes) {
  git_odb* raw_odb = nullptr;
  if (int rc = git_repository_odb(&raw_odb, repo); rc < 0) return fail(last_error(rc));
  const OdbPtr odb(raw_odb);
  const git_oid id = hash_blob(bytes);
  ZV_TRY(store_hashed_blob(odb.get(), id, bytes));
  return id;
}

git_oid hash_blob(std::string_view bytes) {
  git_oid id;
  // Cannot fail for a blob: the type is valid and nothing is allocated.
  git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
  return id;
}

VoidResult store_hashed_blob(git_odb* odb, const git_oid& id, std::string_view bytes) {
  // Writing only what is missing keeps an unchanged workspace from rewriting (and re-freshening)
  // every loose object it already has.
  if (git_odb_exists(odb, &id) == 1) return {};
  // git_odb_write would hash the bytes again (for large files that is most of the cost), so the
  // first backend that can write takes them with the id as computed, as git_odb_write itself
  // hands them over.
  const std::size_t count = git_odb_num_backends(odb);
  for (std::size_t i = 0; i < count; ++i) {
    git_odb_backend* backend = nullptr;
    if (git_odb_get_backend(&backend, odb, i) < 0 || backend->write == nullptr) continue;
    const int rc = backend->write(backend, &id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
    if (rc == GIT_PASSTHROUGH) continue;
    return check(rc);
  }
  git_oid written;
  return check(git_odb_write(&written, odb, bytes.data(), bytes.size(), GIT_OBJECT_BLOB));
}

}  // namespace zv::git
