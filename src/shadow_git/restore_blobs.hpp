// The blobs a restore writes into the workspace. Every one is checked (it exists and is a blob)
// before the workspace changes, and each is read once: a small one while it is checked, then
// kept until it is written (up to a budget); a large one, or one past the budget, is streamed
// from the object database into the file when it is written. No blob is ever held twice.
#pragma once

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "shadow_git/git_handles.hpp"
#include "shadow_git/restore_survey.hpp"
#include "shadow_git/tree_builder.hpp"

namespace zv {

struct OidHash {
  std::size_t operator()(const git_oid& id) const noexcept {
    std::size_t out;
    std::memcpy(&out, id.id, sizeof out);
    return out;
  }
};
struct OidEqual {
  bool operator()(const git_oid& a, const git_oid& b) const noexcept {
    return git_oid_equal(&a, &b) != 0;
  }
};

class RestoreBlobs {
 public:
  // Blobs up to this size are read while they are checked; larger ones are streamed.
  static constexpr std::size_t kStreamAbove = 4 * 1024 * 1024;
  // Bytes of read blobs kept at once; the blobs past it are read again when written.
  static constexpr std::size_t kKeptBudget = 64 * 1024 * 1024;

  // Checks the blobs of the files the workspace does not surely hold already (their blobs were
  // checked when the stat cache took them in). A missing blob, or an object that is not a blob,
  // fails with Git. Hold the shared lock from here until the last write.
  static Result<RestoreBlobs> prepare(git_repository* repo, const std::vector<TreeFile>& files,
                                      const RestoreSurvey& survey);

  // Writes the bytes of the checked blob `id` to `fd`, from where it is.
  VoidResult write_to(const git_oid& id, int fd) const;
  // The size of the checked blob `id` (0 for one not checked).
  std::uint64_t size_of(const git_oid& id) const;

 private:
  explicit RestoreBlobs(git::OdbPtr odb) : odb_(std::move(odb)) {}
  // The blob's size once it is known to be a blob.
  Result<std::uint64_t> check(const git_oid& id);

  git::OdbPtr odb_;
  std::unordered_map<git_oid, std::string, OidHash, OidEqual> kept_;
  std::unordered_map<git_oid, std::uint64_t, OidHash, OidEqual> sizes_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace zv
