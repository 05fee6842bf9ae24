// Owning handles for libgit2 objects and the small conversions every shadow-repository file
// needs: one-time library start-up, return codes into errors, and object ids to and from text.
#pragma once

#include <git2.h>

#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zv::git {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept {
    if (p != nullptr) Free(p);
  }
};

using RepositoryPtr = std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>>;
using TreePtr = std::unique_ptr<git_tree, Deleter<git_tree, git_tree_free>>;
using TreeEntryPtr = std::unique_ptr<git_tree_entry, Deleter<git_tree_entry, git_tree_entry_free>>;
using TreeBuilderPtr =
    std::unique_ptr<git_treebuilder, Deleter<git_treebuilder, git_treebuilder_free>>;
using BlobPtr = std::unique_ptr<git_blob, Deleter<git_blob, git_blob_free>>;
using ObjectPtr = std::unique_ptr<git_object, Deleter<git_object, git_object_free>>;
using ReferencePtr = std::unique_ptr<git_reference, Deleter<git_reference, git_reference_free>>;
using OdbPtr = std::unique_ptr<git_odb, Deleter<git_odb, git_odb_free>>;
using IndexPtr = std::unique_ptr<git_index, Deleter<git_index, git_index_free>>;

// Starts libgit2 once per process; every entry point into libgit2 calls it first.
void ensure_initialised();

// The error of a libgit2 call that just returned `rc` (< 0), read before any other call.
inline ZevirodevError last_error(int rc) { return ZevirodevError::Git(GitError::last(rc)); }

// Ok for rc >= 0, else the Git error of that call.
inline VoidResult check(int rc) {
  if (rc < 0) return fail(last_error(rc));
  return {};
}

// 40 lower-case hexadecimal digits.
std::string to_hex(const git_oid& oid);

// Parses a tree id given as text: 1 to 40 hex digits, either case, a shorter text padded with
// zeros. Anything else is InvalidOperation "Invalid OID: <text>".
Result<git_oid> parse_tree_id(std::string_view text);

// The blob id of `bytes` (no repository needed, safe on any thread).
git_oid hash_blob(std::string_view bytes);

}  // namespace zv::git
