#include "shadow_git/snapshot_walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/tree_builder.hpp"

namespace zv {
namespace {

EntryKind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

struct FolderOutcome {
  std::optional<git_oid> tree;  // none when the folder holds no file
  bool reused = false;          // the tree of the walk before, with nothing in it changed
};

class SnapshotWalk {
 public:
  SnapshotWalk(git_repository* repo, const WalkRules& rules, const StatCache::State& state,
               std::int64_t walk_ns)
      : repo_(repo), rules_(rules), state_(state), walk_ns_(walk_ns) {}

  // Walks one folder into `fresh`, with what the walk before saw of it in `old` (if anything).
  // A folder's tree is reused when its entries are the same (name, kind) list as before, every
  // file is a trusted hit and every sub-folder's tree is reused too.
  Result<FolderOutcome> folder(WalkDir& dir, const std::string& prefix, const CachedFolder* old,
                               CachedFolder& fresh, bool is_root) {
    std::vector<FolderEntry> listing = dir.list(rules_);
    std::sort(listing.begin(), listing.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    bool reuse = old != nullptr && old->entries.size() == listing.size();
    fresh.entries.reserve(listing.size());
    TreeObjectWriter writer(repo_);
    for (std::size_t i = 0; i < listing.size(); ++i) {
      const FolderEntry& entry = listing[i];
      const EntryKind kind = kind_of(entry.st);
      const CachedEntry* before = nullptr;
      if (reuse) {
        before = &old->entries[i];
        if (before->name != entry.name || before->kind != kind) reuse = false;
      }
      if (!reuse && old != nullptr) before = old->find(entry.name);
      if (before != nullptr && before->kind != kind) before = nullptr;

      CachedEntry& made = fresh.entries.emplace_back();
      made.name = entry.name;
      made.kind = kind;
      if (kind == EntryKind::Folder) {
        auto sub = dir.open_child(entry.name.c_str());
        if (!sub) {
          reuse = false;
          continue;
        }
        made.folder = std::make_unique<CachedFolder>();
        const CachedFolder* old_sub = before != nullptr ? before->folder.get() : nullptr;
        const FolderOutcome outcome =
            ZV_TRY(folder(*sub, join(prefix, entry.name), old_sub, *made.folder, false));
        reuse = reuse && outcome.reused;
        if (outcome.tree) ZV_TRY(writer.add(entry.name, *outcome.tree, true));
      } else if (kind == EntryKind::File) {
        const FileStamp stamp = FileStamp::of(entry.st);
        std::optional<git_oid> blob;
        if (before != nullptr && before->file && before->file->stamp == stamp) {
          made.file = before->file;
          blob = before->file->blob;
        } else {
          reuse = false;
          blob = ZV_TRY(read_file(dir, join(prefix, entry.name), entry, stamp, made));
        }
        if (blob) ZV_TRY(writer.add(entry.name, *blob, false));
      }
    }
    if (reuse) {
      fresh.tree = old->tree;
      return FolderOutcome{old->tree, true};
    }
    if (writer.empty() && !is_root) return FolderOutcome{};
    fresh.tree = ZV_TRY(writer.write());
    return FolderOutcome{fresh.tree, false};
  }

 private:
  static std::string join(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "/" + name;
  }

  // Reads and stores one file the cache cannot vouch for; none when it cannot be read (it is
  // left out). Its entry is made only from a read that surely saw the listed stat, on a file
  // system that keeps its own stamps, and only when those stamps can be trusted.
  Result<std::optional<git_oid>> read_file(const WalkDir& dir, const std::string& relative,
                                           const FolderEntry& entry, const FileStamp& stamp,
                                           CachedEntry& made) {
    if (state_.before_read) state_.before_read(relative);
    auto read = read_listed_file(dir.fd(), entry.name.c_str(), entry.st);
    if (!read) return std::nullopt;
    const git_oid blob = ZV_TRY(git::write_blob_if_missing(repo_, read->bytes));
    if (read->steady && StatCache::is_local_file_system(read->file_system_type) &&
        StatCache::trustworthy(stamp, walk_ns_)) {
      made.file = TrustedFile{stamp, blob};
    }
    return blob;
  }

  git_repository* repo_;
  const WalkRules& rules_;
  const StatCache::State& state_;
  std::int64_t walk_ns_;
};

}  // namespace

Result<std::string> write_workspace_tree(git_repository* repo, const std::filesystem::path& root,
                                         const WalkRules& rules, StatCache& cache) {
  return cache.with_state([&](StatCache::State& state) -> Result<std::string> {
    // The start of the walk, read before its first stat: every entry it makes is judged by it.
    const std::int64_t walk_ns = state.clock();
    if (walk_ns < state.last_walk_ns) state.root.reset();  // the clock was set back
    auto dir = WalkDir::open_root(root);
    if (!dir) {
      TreeObjectWriter empty(repo);
      const git_oid tree = ZV_TRY(empty.write());
      state.root.reset();
      state.last_walk_ns = walk_ns;
      return git::to_hex(tree);
    }
    auto fresh = std::make_unique<CachedFolder>();
    SnapshotWalk walk(repo, rules, state, walk_ns);
    const FolderOutcome outcome = ZV_TRY(walk.folder(*dir, "", state.root.get(), *fresh, true));
    state.root = std::move(fresh);
    state.last_walk_ns = walk_ns;
    return git::to_hex(*outcome.tree);
  });
}

}  // namespace zv
