#include "domains/snapshot_commits.hpp"

#include <fmt/core.h>

#include <system_error>

#include "domains/snapshot_domain.hpp"
#include "shadow_git/git_handles.hpp"
#include "shadow_git/git_process.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "storage/commit_records.hpp"
#include "storage/db.hpp"
#include "storage/masked.hpp"
#include "storage/repositories/commit_repo.hpp"
#include "storage/sqlite.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCommitAuthor = "ostrel-narrative";

// `inner` below `outer` (or equal to it), relative to it, component by component; both are
// canonical paths.
std::optional<fs::path> relative_inside(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return std::nullopt;
  }
  fs::path rest;
  for (; i != inner.end(); ++i) rest /= *i;
  return rest.empty() ? fs::path(".") : rest;
}

// A snapshot row's tree id may come from an imported bundle's reference or document and name
// a commit, a blob, a tag or nothing at all; a commit over it would leave the shadow repository
// failing its own checks from then on, so anything but an existing tree is refused first.
VoidResult check_committable_tree(const ShadowRepository& repo, const std::string& snapshot_id,
                                  const std::string& tree) {
  const auto refuse = [&](std::string_view why) -> VoidResult {
    return fail(ZevirodevError::Git(GitError::with_message(
        fmt::format("Snapshot {} cannot be committed: its tree {} {}", snapshot_id, tree, why))));
  };
  git_oid id;
  if (tree.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, tree.data(), tree.size()) < 0 ||
      git::to_hex(id) != tree) {
    return refuse("is not an object id");
  }
  const git_object_t type = ZV_TRY(repo.with_repo([&id](git_repository* r) -> Result<git_object_t> {
    git_odb* raw = nullptr;
    ZV_TRY(git::check(git_repository_odb(&raw, r)));
    const git::OdbPtr odb(raw);
    std::size_t size = 0;
    git_object_t found = GIT_OBJECT_INVALID;
    const int rc = git_odb_read_header(&size, &found, odb.get(), &id);
    if (rc == GIT_ENOTFOUND) return GIT_OBJECT_INVALID;
    ZV_TRY(git::check(rc));
    return found;
  }));
  if (type == GIT_OBJECT_INVALID) return refuse("is not in the shadow repository");
  if (type != GIT_OBJECT_TREE) {
    return refuse(fmt::format("is a {}, not a tree", git_object_type2string(type)));
  }
  return {};
}

}  // namespace

std::vector<std::string> workspace_add_args(const fs::path& workspace, const fs::path& data_dir) {
  std::vector<std::string> args{"add", "-A"};
  std::error_code ec;
  const fs::path canonical_workspace = fs::canonical(workspace, ec);
  if (ec) return args;
  const fs::path canonical_data = fs::canonical(data_dir, ec);
  if (ec) return args;
  if (auto inside = relative_inside(canonical_workspace, canonical_data)) {
    // An exclude-only pathspec keeps the whole-tree scope of a plain `add -A`.
    args.push_back("--");
    args.push_back(":(exclude,literal)" + inside->string());
  }
  return args;
}

Result<std::optional<std::string>> SnapshotDomain::commit_to_workspace(
    const std::string& message) const {
  // The user's own configuration and hooks apply here: only the working directory changes.
  const GitRunOptions in_workspace{{}, workspace_};
  struct Step {
    const char* verb;
    std::vector<std::string> args;
  };
  const Step steps[] = {
      {"add", workspace_add_args(workspace_, data_dir_->real_path)},
      {"commit", {"commit", "-m", message}},
      {"rev-parse", {"rev-parse", "HEAD"}},
  };
  std::string head;
  for (const Step& step : steps) {
    ProcessRun run = run_git(step.args, nullptr, in_workspace);
    if (!run.output) {
      return fail(ZevirodevError::InvalidOperation(fmt::format(
          "git {} failed: {}", step.verb, IoError::from_errno(run.failure->os_error).display())));
    }
    // Nothing to commit, no repository, a refusing hook: no workspace commit, and no error.
    if (run.output->exit_status != 0) return std::optional<std::string>{};
    head = trimmed_output_text(run.output->stdout_bytes);
  }
  return std::optional<std::string>{std::move(head)};
}

Result<AddCommitResult> SnapshotDomain::add_commit(const std::string& thread_id,
                                                   const std::string& message,
                                                   const std::vector<std::string>& snapshot_ids,
                                                   const std::optional<std::string>& notes,
                                                   bool commit_to_main_repo) const {
  if (snapshot_ids.empty()) {
    return fail(ZevirodevError::InvalidOperation("No snapshot IDs provided"));
  }
  // A commit object cannot carry a NUL: git's own checks flag it and its readers cut the message
  // there, so it is refused before anything is written.
  if (message.find('\0') != std::string::npos) {
    return fail(
        ZevirodevError::InvalidOperation("Commit message contains a NUL character (U+0000)"));
  }
  const std::string tree = ZV_TRY(get_tree_hash_for_snapshot(snapshot_ids.back()));
  ZV_TRY(check_committable_tree(*shadow_repo_, snapshot_ids.back(), tree));
  const std::string ref = "refs/threads/" + thread_id;
  const std::optional<std::string> parent = ZV_TRY(shadow_repo_->find_latest_commit_for_ref(ref));
  const std::string commit =
      ZV_TRY(shadow_repo_->create_commit(tree, parent, message, kCommitAuthor, committer_email_));
  ZV_TRY(shadow_repo_->create_ref(ref, commit));
  if (notes) ZV_TRY(shadow_repo_->write_note(commit, *notes));
  std::optional<std::string> workspace_commit;
  if (commit_to_main_repo) workspace_commit = ZV_TRY(commit_to_workspace(message));

  CommitRecord row = CommitRecord::make(commit, tree, thread_id, message, environment_id_);
  row.notes = notes;
  row.main_repo_commit_hash = workspace_commit;
  ZV_TRY(db_->call([&row](db::Connection& conn) { return masked(CommitRepo::insert(conn, row)); }));
  return AddCommitResult{commit, workspace_commit};
}

}  // namespace zv
