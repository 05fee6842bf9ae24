// The shadow repository's reference path: references, note blobs, raw commit objects and
// bundles. It keeps only the repository path, opens the repository afresh for every call, takes
// no lock, and runs the external `git` program for commits and bundles. Every failure is
// InvalidOperation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "shadow_git/git_handles.hpp"

namespace zv {

// Reference deletions through one opening of the repository, for callers that delete in steps
// with other work in between.
class RefDeletion {
 public:
  // Deletes each reference; one that cannot be deleted is passed over.
  void delete_refs(const std::vector<std::string>& names) const;

 private:
  friend class GitRefOps;
  explicit RefDeletion(git::RepositoryPtr repo) : repo_(std::move(repo)) {}

  git::RepositoryPtr repo_;
};

class GitRefOps {
 public:
  // Opens the repository once (so a path that is no repository fails at start-up) and keeps
  // only the path.
  static Result<GitRefOps> create(std::filesystem::path path);

  // Points `name` straight at `target` (exactly 40 hex digits), replacing any existing value.
  VoidResult create_ref(const std::string& name, const std::string& target) const;
  VoidResult delete_ref(const std::string& name) const;
  // Opens the repository once for many deletions; fails only when it cannot be opened.
  Result<RefDeletion> open_deletion() const;
  // The id the reference points at; none for a missing, invalid or symbolic reference.
  Result<std::optional<std::string>> find_latest_commit_for_ref(const std::string& name) const;
  // Stores `text` as a blob under refs/notes/snapshots/<commit>.
  VoidResult write_note(const std::string& commit, const std::string& text) const;
  // Writes a raw commit object through `git hash-object` and returns git's printed id.
  Result<std::string> create_commit(const std::string& tree,
                                    const std::optional<std::string>& parent,
                                    const std::string& message, const std::string& author_name,
                                    const std::string& author_email) const;
  VoidResult export_bundle(const std::string& output_path, const std::vector<std::string>& refs,
                           const std::vector<std::string>& basis_refs) const;
  // Unbundles into the repository, then creates every reference the bundle lists; returns the
  // (reference name, object id) pairs in git's output order.
  Result<std::vector<std::pair<std::string, std::string>>> import_bundle(
      const std::string& bundle_path) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit GitRefOps(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

// The raw commit object text that create_commit hands to git; `time` in seconds since the
// epoch and `zone` in git's "+hhmm" form. Exposed for tests.
std::string raw_commit_text(const std::string& tree, const std::optional<std::string>& parent,
                            const std::string& message, const std::string& name,
                            const std::string& email, long long time, const std::string& zone);

// The (reference name, object id) pairs of `git bundle unbundle` output: one "<id> <name>" per
// line ("\r\n" allowed, a last line without "\n" counts); lines without a space are skipped.
std::vector<std::pair<std::string, std::string>> parse_unbundle_output(const std::string& text);

// The local offset from UTC at `time`, as git writes it ("+0000", "+0530", "-0800").
std::string git_zone_offset(long long time);

}  // namespace zv
