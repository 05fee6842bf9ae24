#include "shadow_git/snapshot_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/restore_blobs.hpp"
#include "shadow_git/restore_survey.hpp"
#include "shadow_git/snapshot_diff.hpp"
#include "shadow_git/snapshot_walk.hpp"
#include "shadow_git/stat_cache_file.hpp"
#include "shadow_git/tree_builder.hpp"
#include "shadow_git/walk_shaped_tree.hpp"
#include "shadow_git/workspace_restore.hpp"
#include "util/file_replacement.hpp"
#include "util/utf8.hpp"

namespace zv {

SnapshotManager::SnapshotManager(ShadowRepository repo, std::filesystem::path workspace,
                                 std::filesystem::path data_dir,
                                 std::filesystem::path data_dir_as_named)
    : repo_(std::move(repo)),
      workspace_(std::move(workspace)),
      ignore_patterns_{".git", ".ostrel", "node_modules", "target", ".DS_Store"},
      data_dir_path_(data_dir_as_named.empty() ? data_dir : std::move(data_dir_as_named)),
      data_dir_(dir_identity(data_dir)),
      stat_cache_(repo_.stat_cache(workspace_)) {}

bool SnapshotManager::is_ignored_name(std::string_view name) const {
  // The hidden name a file replacement stands under for a moment is left by a killed engine at
  // most: never the workspace's own file, so no snapshot takes it and no restore removes it.
  return std::find(ignore_patterns_.begin(), ignore_patterns_.end(), name) !=
             ignore_patterns_.end() ||
         is_replacement_temporary(name);
}

bool SnapshotManager::should_ignore(const std::filesystem::path& path) const {
  // The workspace prefix is removed lexically: the workspace's own location (even below a
  // directory named like an ignored one) never counts.
  const auto base = path_components(workspace_.native());
  const auto parts = path_components(path.native());
  std::size_t start = 0;
  if (parts.size() >= base.size() && std::equal(base.begin(), base.end(), parts.begin())) {
    start = base.size();
  }
  for (std::size_t i = start; i < parts.size(); ++i) {
    if (is_valid_utf8(parts[i]) && is_ignored_name(parts[i])) return true;
  }
  return false;
}

WalkRules SnapshotManager::walk_rules() const {
  return WalkRules{[this](std::string_view name) { return is_ignored_name(name); }, data_dir_};
}

Result<std::string> SnapshotManager::create_snapshot() const {
  return repo_.with_repo_mut([&](git_repository* repo) {
    return write_workspace_tree(repo, workspace_, walk_rules(), *stat_cache_);
  });
}

VoidResult SnapshotManager::save_stat_cache(const std::filesystem::path& file) const {
  return zv::save_stat_cache(*stat_cache_, workspace_, file);
}

std::size_t SnapshotManager::load_stat_cache(const std::filesystem::path& file) const {
  auto loaded = repo_.with_repo([&](git_repository* repo) -> Result<std::size_t> {
    git_odb* raw_odb = nullptr;
    ZV_TRY(git::check(git_repository_odb(&raw_odb, repo)));
    const git::OdbPtr odb(raw_odb);
    return zv::load_stat_cache(*stat_cache_, workspace_, odb.get(), file);
  });
  return loaded ? *loaded : 0;
}

VoidResult SnapshotManager::restore_snapshot(std::string_view tree_id) const {
  const git_oid oid = ZV_TRY(git::parse_tree_id(tree_id));
  ZV_TRY(restore_tree(oid, false));
  return {};
}

Result<std::string> SnapshotManager::restore_and_snapshot(std::string_view tree_id) const {
  const git_oid oid = ZV_TRY(git::parse_tree_id(tree_id));
  if (ZV_TRY(restore_tree(oid, true))) return git::to_hex(oid);
  return create_snapshot();
}

namespace {

// The files a restore writes, each path once, in tree order.
std::vector<PlannedWrite> planned_writes(const std::vector<TreeFile>& files,
                                         const RestoreSurvey& survey, const RestoreBlobs& blobs) {
  std::vector<PlannedWrite> writes;
  std::unordered_set<std::string_view> planned;
  for (const auto& file : files) {
    if (!planned.insert(file.path).second) continue;
    // A file that already holds the tree's blob (the stat cache vouches for it, or its bytes
    // hash to it) is left as it stands: its stamps too, which spares build tools a rebuild, and
    // its links and every editor's open descriptor. Its mode is not compared: a write would give
    // the new file the old one's mode all the same.
    if (survey.holds(file.path, file.blob)) continue;
    writes.push_back(
        PlannedWrite{&file, blobs.size_of(file.blob), survey.present.contains(file.path)});
  }
  return writes;
}

}  // namespace

Result<RestoreSurvey> SnapshotManager::survey_with_cache(
    git_repository* repo, const std::unordered_map<std::string, git_oid>& wanted) const {
  git_odb* raw_odb = nullptr;
  ZV_TRY(git::check(git_repository_odb(&raw_odb, repo)));
  const git::OdbPtr odb(raw_odb);
  return stat_cache_->with_state([&](StatCache::State& state) {
    // Read before the survey's first stat: every entry it teaches the cache is judged by it.
    const std::int64_t walk_ns = state.clock();
    if (walk_ns < state.last_walk_ns) state.root.reset();  // the clock was set back
    RestoreSurvey survey =
        survey_workspace(workspace_, walk_rules(), wanted, odb.get(), state, walk_ns);
    // What it read stays true whatever the restore does next: the files it keeps are not
    // touched, and their blobs were found stored.
    StatCache::learn(state, std::move(survey.learnt), walk_ns);
    survey.learnt.clear();
    return survey;
  });
}

Result<bool> SnapshotManager::restore_tree(const git_oid& oid, bool tell_tree) const {
  const std::vector<TreeFile> files =
      ZV_TRY(repo_.with_repo([&](git_repository* repo) { return writable_tree_files(repo, oid); }));
  // The blob the tree puts at each path; of a path listed twice, the first (the one written).
  std::unordered_map<std::string, git_oid> wanted;
  wanted.reserve(files.size());
  for (const auto& file : files) wanted.emplace(file.path, file.blob);
  const RestoreSurvey survey = ZV_TRY(
      repo_.with_repo([&](git_repository* repo) { return survey_with_cache(repo, wanted); }));

  // Everything that can fail before the workspace changes is checked first.
  const RestoreBlobs blobs = ZV_TRY(repo_.with_repo(
      [&](git_repository* repo) { return RestoreBlobs::prepare(repo, files, survey); }));
  ZV_TRY(check_workspace_fits(workspace_, files, survey, data_dir_));
  const std::vector<PlannedWrite> writes = planned_writes(files, survey, blobs);
  ZV_TRY(check_workspace_room(workspace_, writes, survey.deleted));
  // Whether the workspace is left holding the tree's files and nothing else a snapshot takes.
  bool just_the_tree = !survey.keeps_others;
  just_the_tree = ZV_TRY(delete_workspace_files(workspace_, survey.deleted)) && just_the_tree;

  return repo_.with_repo([&](git_repository* repo) -> Result<bool> {
    WorkspaceWriter writer(workspace_, data_dir_);
    for (const auto& write : writes) {
      const TreeFile& file = *write.file;
      const Written outcome =
          ZV_TRY(writer.write(file.path, [&](int fd) { return blobs.write_to(file.blob, fd); }));
      just_the_tree = just_the_tree && outcome == Written::Readable;
    }
    if (!tell_tree || !just_the_tree) return false;
    return is_walk_shaped_tree(repo, oid, walk_rules());
  });
}

Result<std::string> SnapshotManager::get_file_at_snapshot(std::string_view tree_id,
                                                          std::string_view file_path) const {
  const git_oid oid = ZV_TRY(git::parse_tree_id(tree_id));
  return repo_.with_repo([&](git_repository* repo) -> Result<std::string> {
    git::TreePtr tree = ZV_TRY(lookup_tree(repo, oid));
    const std::string path(file_path);
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree.get(), path.c_str()) < 0) {
      return fail(ZevirodevError::FileNotFound(path));
    }
    git::TreeEntryPtr entry(raw_entry);
    return read_blob(repo, *git_tree_entry_id(entry.get()));
  });
}

Result<std::vector<std::pair<std::string, bool>>> SnapshotManager::list_directory_at_snapshot(
    std::string_view tree_id, std::string_view dir_path) const {
  const git_oid oid = ZV_TRY(git::parse_tree_id(tree_id));
  using Listing = std::vector<std::pair<std::string, bool>>;
  return repo_.with_repo([&](git_repository* repo) -> Result<Listing> {
    git::TreePtr root = ZV_TRY(lookup_tree(repo, oid));
    git::TreePtr sub;
    const git_tree* dir = root.get();
    if (!dir_path.empty() && dir_path != ".") {
      const std::string path(dir_path);
      git_tree_entry* raw_entry = nullptr;
      if (git_tree_entry_bypath(&raw_entry, root.get(), path.c_str()) < 0) {
        return fail(ZevirodevError::FileNotFound(path));
      }
      git::TreeEntryPtr entry(raw_entry);
      if (git_tree_entry_type(entry.get()) != GIT_OBJECT_TREE) {
        return fail(ZevirodevError::FileNotFound(path + " is not a directory"));
      }
      sub = ZV_TRY(lookup_tree(repo, *git_tree_entry_id(entry.get())));
      dir = sub.get();
    }
    Listing out;
    const std::size_t count = git_tree_entrycount(dir);
    for (std::size_t i = 0; i < count; ++i) {
      const git_tree_entry* e = git_tree_entry_byindex(dir, i);
      std::string name = git_tree_entry_name(e);
      if (!is_valid_utf8(name)) name.clear();
      out.emplace_back(std::move(name), git_tree_entry_type(e) == GIT_OBJECT_TREE);
    }
    return out;
  });
}

}  // namespace zv
