// The one handle on the bare shadow repository. Objects (blobs, trees, merges, lookups) go
// through a single libgit2 repository object behind a reader-writer lock shared by every copy of
// the handle; references, notes, raw commits and bundles go through GitRefOps without the lock.
#pragma once

#include <git2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "shadow_git/git_handles.hpp"
#include "shadow_git/git_ref_ops.hpp"

namespace zv {

class StatCache;

class ShadowRepository {
 public:
  // Creates the directory (and parents), creates a bare repository there when it has no HEAD or
  // opens the one found, then checks that the reference path can open it too.
  static Result<ShadowRepository> init(const std::filesystem::path& path);

  // Runs `f(git_repository*)` with the lock held shared and returns what `f` returns; for bodies
  // that only read objects (libgit2 takes non-const pointers even for reads). The lock is not
  // re-entrant: a body must never call another locking operation.
  template <class F>
  auto with_repo(F&& f) const -> std::invoke_result_t<F, git_repository*> {
    std::shared_lock lock(shared_->mutex);
    return std::forward<F>(f)(shared_->repo.get());
  }

  // The same with the lock held exclusively; for every body that writes objects.
  template <class F>
  auto with_repo_mut(F&& f) const -> std::invoke_result_t<F, git_repository*> {
    std::unique_lock lock(shared_->mutex);
    return std::forward<F>(f)(shared_->repo.get());
  }

  // Reference-path forwarders: no lock, arguments and results passed through unchanged.
  VoidResult create_ref(const std::string& name, const std::string& target) const {
    return ref_ops_.create_ref(name, target);
  }
  VoidResult delete_ref(const std::string& name) const { return ref_ops_.delete_ref(name); }
  Result<RefDeletion> open_deletion() const { return ref_ops_.open_deletion(); }
  VoidResult write_note(const std::string& commit, const std::string& text) const {
    return ref_ops_.write_note(commit, text);
  }
  Result<std::string> create_commit(const std::string& tree,
                                    const std::optional<std::string>& parent,
                                    const std::string& message, const std::string& author_name,
                                    const std::string& author_email) const {
    return ref_ops_.create_commit(tree, parent, message, author_name, author_email);
  }
  VoidResult export_bundle(const std::string& output_path, const std::vector<std::string>& refs,
                           const std::vector<std::string>& basis_refs) const {
    return ref_ops_.export_bundle(output_path, refs, basis_refs);
  }
  // The git program unpacks the bundle into a pack of its own, which the objects' side is then
  // made to know (it does not look for new packs when it writes: see object_writer.hpp).
  Result<std::vector<std::pair<std::string, std::string>>> import_bundle(
      const std::string& bundle_path) const;
  Result<std::optional<std::string>> find_latest_commit_for_ref(const std::string& name) const {
    return ref_ops_.find_latest_commit_for_ref(name);
  }

  // The stat cache of snapshots of the workspace at `workspace`, one per workspace path for every
  // copy of the handle.
  std::shared_ptr<StatCache> stat_cache(const std::filesystem::path& workspace) const;

  const std::filesystem::path& path() const { return path_; }
  const GitRefOps& ref_ops() const { return ref_ops_; }

 private:
  struct Locked {
    std::shared_mutex mutex;
    git::RepositoryPtr repo;
    std::mutex caches_mutex;
    std::map<std::filesystem::path, std::shared_ptr<StatCache>> caches;
  };

  ShadowRepository(std::filesystem::path path, GitRefOps ref_ops, std::shared_ptr<Locked> shared)
      : path_(std::move(path)), ref_ops_(std::move(ref_ops)), shared_(std::move(shared)) {}

  std::filesystem::path path_;
  GitRefOps ref_ops_;
  std::shared_ptr<Locked> shared_;
};

}  // namespace zv
