#include "shadow_git/snapshot_walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "process/unique_fd.hpp"
#include "shadow_git/blob_write_queue.hpp"
#include "shadow_git/git_handles.hpp"
#include "shadow_git/large_file_blob.hpp"
#include "shadow_git/object_writer.hpp"
#include "shadow_git/tree_builder.hpp"
#include "shadow_git/walk_pool.hpp"

namespace zv {
namespace {

// Bytes of read files waiting to be written at once: enough to keep every worker busy while the
// writer deflates, little enough to stay small next to the workspace.
constexpr std::size_t kMaxHeldBytes = 32 * 1024 * 1024;

EntryKind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

std::string join(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

struct WalkedFolder;

// What the walk learnt of one entry besides what the cache keeps of it.
struct WalkedItem {
  std::optional<git_oid> blob;           // a file's blob; none when it could not be read
  bool hit = false;                      // a file the cache vouched for, not read again
  std::unique_ptr<WalkedFolder> folder;  // a sub-folder that could be opened
};

// One folder as this walk saw it: `fresh` is the cache's new record of it (filled by the walk),
// `old` the record of the walk before, and `items` runs along `fresh->entries`.
struct WalkedFolder {
  const CachedFolder* old = nullptr;
  CachedFolder* fresh = nullptr;
  std::vector<WalkedItem> items;
};

// Whether `odb` holds no object at all (the first snapshot of a workspace).
bool holds_no_object(git_odb* odb) {
  const int rc = git_odb_foreach(
      odb, [](const git_oid*, void*) { return 1; }, nullptr);
  return rc == 0;
}

// A worker's failure to store a large file: it ends the walk with the store's own error.
struct StoreFailure {
  ZevirodevError error;
};

struct FolderOutcome {
  std::optional<git_oid> tree;  // none when the folder holds no file
  bool reused = false;          // the tree of the walk before, with nothing in it changed
};

// The parallel part of a snapshot: every folder is listed, and every file the cache cannot vouch
// for is read and hashed, on the pool's workers; the blobs of files read whole go to the writer
// through `blobs`, and large files are stored by the worker that found them.
class FolderLister {
 public:
  FolderLister(const WalkRules& rules, const StatCache::State& state, std::int64_t walk_ns,
               git_odb* odb, bool odb_empty, BlobWriteQueue& blobs, WalkPool& pool)
      : rules_(rules),
        state_(state),
        walk_ns_(walk_ns),
        odb_(odb),
        odb_empty_(odb_empty),
        blobs_(blobs),
        pool_(pool) {}

  void submit(WalkDir dir, std::string prefix, WalkedFolder& walked) {
    pool_.submit([this, dir = std::move(dir), prefix = std::move(prefix), &walked]() mutable {
      list(dir, prefix, walked);
    });
  }

 private:
  void list(WalkDir& dir, const std::string& prefix, WalkedFolder& walked) {
    if (blobs_.cancelled()) return;
    std::vector<FolderEntry> listing = dir.list(rules_);
    std::sort(listing.begin(), listing.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    std::vector<CachedEntry>& entries = walked.fresh->entries;
    entries.resize(listing.size());
    walked.items.resize(listing.size());
    for (std::size_t i = 0; i < listing.size(); ++i) {
      const FolderEntry& entry = listing[i];
      CachedEntry& made = entries[i];
      WalkedItem& item = walked.items[i];
      made.name = entry.name;
      made.kind = kind_of(entry.st);
      const CachedEntry* before = walked.old != nullptr ? walked.old->find(entry.name) : nullptr;
      if (before != nullptr && before->kind != made.kind) before = nullptr;

      if (made.kind == EntryKind::Folder) {
        auto sub = dir.open_child(entry.name.c_str());
        if (!sub) continue;
        made.folder = std::make_unique<CachedFolder>();
        item.folder = std::make_unique<WalkedFolder>();
        item.folder->old = before != nullptr ? before->folder.get() : nullptr;
        item.folder->fresh = made.folder.get();
        submit(std::move(*sub), join(prefix, entry.name), *item.folder);
      } else if (made.kind == EntryKind::File) {
        const FileStamp stamp = FileStamp::of(entry.st);
        if (const TrustedFile* file = before != nullptr ? before->trusted_for(stamp) : nullptr) {
          made.file = *file;
          item.blob = file->blob;
          item.hit = true;
        } else {
          read_file(dir, join(prefix, entry.name), entry, stamp, made, item);
        }
      }
    }
  }

  // Reads and hashes one file the cache cannot vouch for; it is left out when it cannot be read.
  // Its entry is made only from a read that surely saw the listed stat, on a file system that
  // keeps its own stamps, and only when those stamps can be trusted.
  void read_file(const WalkDir& dir, const std::string& relative, const FolderEntry& entry,
                 const FileStamp& stamp, CachedEntry& made, WalkedItem& item) {
    // Only bytes handed to the writer are held; a large file is stored by a task of its own.
    const auto size = static_cast<std::uint64_t>(entry.st.st_size);
    const std::size_t reserved = size <= kLargeFileBytes ? static_cast<std::size_t>(size) : 0;
    if (!blobs_.reserve(reserved)) return;
    if (state_.before_read) state_.before_read(relative);
    auto file = open_listed_file(dir.fd(), entry.name.c_str());
    if (!file) {
      blobs_.release(reserved);
      return;
    }
    if (static_cast<std::uint64_t>(file->st.st_size) <= kLargeFileBytes) {
      auto read = read_listed_file(*file, entry.st, kLargeFileBytes);
      if (!read) {
        blobs_.release(reserved);
        return;
      }
      if (read->bytes.size() <= kLargeFileBytes) {
        const git_oid blob = git::hash_blob(read->bytes);
        item.blob = blob;
        if (read->steady && trusted(read->file_system_type, stamp)) {
          made.file = TrustedFile{stamp, blob};
        }
        blobs_.push({blob, std::move(read->bytes), reserved});
        return;
      }
      // It grew past the bound while it was read: hashed in pieces like any large file.
    }
    blobs_.release(reserved);
    // Stored as a task of its own: the large files of one folder are compressed side by side.
    pool_.submit([this, relative, fd = std::move(file->fd), listed = entry.st, stamp, &made,
                  &item]() mutable {
      if (blobs_.cancelled()) return;
      store_large_file(relative, std::move(fd), listed, stamp, made, item);
    });
  }

  // A large file is stored by a task of its own, so several are compressed at once. Its blob is
  // named by the bytes read while storing; only a read that left the listed stat in place may
  // give it an entry.
  void store_large_file(const std::string& relative, UniqueFd fd, const struct stat& listed,
                        const FileStamp& stamp, CachedEntry& made, WalkedItem& item) {
    std::optional<git_oid> hashed;
    if (!odb_empty_) {
      // Hashed first: when its object is stored already, reading it once is enough.
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) return;
      hashed = hash_file_blob(fd.get(), static_cast<std::uint64_t>(st.st_size));
      if (hashed && git::holds_object(odb_, *hashed)) {
        item.blob = hashed;
        keep_entry(fd.get(), listed, stamp, *hashed, made);
        return;
      }
      if (state_.before_read) state_.before_read(relative);
    }
    // An empty repository holds no object yet: the one read is the store.
    auto stored = store_file_blob(odb_, fd.get());
    if (!stored) throw StoreFailure{std::move(stored.error())};
    item.blob = *stored;
    // Bytes other than the ones hashed under the same stat: that stat vouches for nothing.
    const bool changed_unseen = hashed && *stored && git_oid_equal(&*hashed, &**stored) == 0;
    if (*stored && !changed_unseen) keep_entry(fd.get(), listed, stamp, **stored, made);
  }

  // Makes the cache entry of a file read whole as `blob` when its descriptor still has the
  // listed stat.
  void keep_entry(int fd, const struct stat& listed, const FileStamp& stamp, const git_oid& blob,
                  CachedEntry& made) const {
    const auto file_system =
        steady_file_system(fd, listed, static_cast<std::uint64_t>(listed.st_size));
    if (file_system && trusted(*file_system, stamp)) made.file = TrustedFile{stamp, blob};
  }

  bool trusted(long file_system_type, const FileStamp& stamp) const {
    return StatCache::is_local_file_system(file_system_type) &&
           StatCache::trustworthy(stamp, walk_ns_);
  }

  const WalkRules& rules_;
  const StatCache::State& state_;
  std::int64_t walk_ns_;
  git_odb* odb_;
  const bool odb_empty_;  // the repository held no object when the walk began
  BlobWriteQueue& blobs_;
  WalkPool& pool_;
};

// Lists the workspace into `top` and stores every blob read on the way: the ones held in memory
// from this thread, large files from the workers that read them.
// An exception on any thread of the walk (running out of memory on a file, say) fails the walk
// like any other error, once every worker has stopped.
VoidResult list_and_store(git_repository* repo, WalkDir root, const WalkRules& rules,
                          const StatCache::State& state, std::int64_t walk_ns, WalkedFolder& top) {
  git_odb* raw_odb = nullptr;
  ZV_TRY(git::check(git_repository_odb(&raw_odb, repo)));
  const git::OdbPtr odb(raw_odb);
  BlobWriteQueue blobs(kMaxHeldBytes);
  std::optional<ZevirodevError> failure;
  {
    WalkPool pool(
        WalkPool::default_threads(), [&] { blobs.close(); }, [&] { blobs.cancel(); });
    // A walk before this one wrote at least its root tree: only a first walk asks.
    const bool odb_empty = top.old == nullptr && holds_no_object(odb.get());
    FolderLister lister(rules, state, walk_ns, odb.get(), odb_empty, blobs, pool);
    try {
      lister.submit(std::move(root), "", top);
      while (auto blob = blobs.pop()) {
        auto stored = git::store_hashed_blob(odb.get(), blob->id, blob->bytes);
        blobs.release(blob->reserved);
        if (!stored) {
          failure = stored.error();
          blobs.cancel();
        }
      }
      pool.wait();
    } catch (const StoreFailure& f) {
      if (!failure) failure = f.error;
      blobs.cancel();
    } catch (const std::exception& e) {
      if (!failure) failure = error_of_exception(e);
      blobs.cancel();
    }
  }  // every worker has finished here
  if (failure) return fail(std::move(*failure));
  return {};
}

// Writes the trees of the listed folders, bottom-up on this thread. A folder's tree is reused
// when its entries are the same (name, kind) list as before, every file is a trusted hit and
// every sub-folder's tree is reused too, unless a restore outdated the record since.
Result<FolderOutcome> write_trees(git_repository* repo, WalkedFolder& walked, bool is_root) {
  CachedFolder& fresh = *walked.fresh;
  const CachedFolder* old = walked.old;
  bool reuse = old != nullptr && !old->tree_outdated && old->entries.size() == fresh.entries.size();
  TreeObjectWriter writer(repo);
  for (std::size_t i = 0; i < fresh.entries.size(); ++i) {
    const CachedEntry& made = fresh.entries[i];
    WalkedItem& item = walked.items[i];
    if (reuse && (old->entries[i].name != made.name || old->entries[i].kind != made.kind)) {
      reuse = false;
    }
    if (made.kind == EntryKind::Folder) {
      if (!item.folder) {
        reuse = false;
        continue;
      }
      const FolderOutcome outcome = ZV_TRY(write_trees(repo, *item.folder, false));
      reuse = reuse && outcome.reused;
      if (outcome.tree) ZV_TRY(writer.add(made.name, *outcome.tree, true));
    } else if (made.kind == EntryKind::File) {
      reuse = reuse && item.hit;
      if (item.blob) ZV_TRY(writer.add(made.name, *item.blob, false));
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
    WalkedFolder top{state.root.get(), fresh.get(), {}};
    ZV_TRY(list_and_store(repo, std::move(*dir), rules, state, walk_ns, top));
    const FolderOutcome outcome = ZV_TRY(write_trees(repo, top, true));
    state.root = std::move(fresh);
    state.last_walk_ns = walk_ns;
    return git::to_hex(*outcome.tree);
  });
}

}  // namespace zv
