#include "shadow_git/git_handles.hpp"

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

git_oid hash_blob(std::string_view bytes) {
  git_oid id;
  // Cannot fail for a blob: the type is valid and nothing is allocated.
  git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
  return id;
}

}  // namespace zv::git
