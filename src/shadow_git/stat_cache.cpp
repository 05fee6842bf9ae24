#include "shadow_git/stat_cache.hpp"

#include <linux/magic.h>

#include <algorithm>
#include <ctime>
#include <iterator>

#include "shadow_git/workspace_walk.hpp"

namespace zv {
namespace {

// No system call tells how coarse a file system's stamps really are; two seconds covers every
// tick of a kernel clock and the whole seconds of the coarsest stores.
constexpr std::int64_t kRacyMarginNs = 2'000'000'000;

std::int64_t real_time_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return stamp_ns(now);
}

// The entry named `name` in `folder`, made (as an entry of no kind yet) where it has none.
CachedEntry& entry_named(CachedFolder& folder, std::string_view name) {
  auto it = std::lower_bound(folder.entries.begin(), folder.entries.end(), name,
                             [](const CachedEntry& e, std::string_view n) { return e.name < n; });
  if (it == folder.entries.end() || it->name != name) {
    it = folder.entries.insert(it, CachedEntry{std::string(name), EntryKind::Other, {}, {}});
  }
  return *it;
}

// The record of the folder at `path` below `root` ("" for the root itself), made where it has
// none; every folder on the way is marked outdated.
CachedFolder& folder_at(CachedFolder& root, std::string_view path) {
  CachedFolder* folder = &root;
  folder->tree_outdated = true;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    CachedEntry& entry = entry_named(*folder, path.substr(0, slash));
    if (entry.kind != EntryKind::Folder || !entry.folder) {
      entry.kind = EntryKind::Folder;
      entry.file.reset();
      entry.folder = std::make_unique<CachedFolder>();
    }
    folder = entry.folder.get();
    folder->tree_outdated = true;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return *folder;
}

// Puts `files` into `folder`'s entries (sorted by name), each replacing the entry of its name.
void merge_files(CachedFolder& folder, std::vector<std::pair<std::string, TrustedFile>> files) {
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CachedEntry> merged;
  merged.reserve(folder.entries.size() + files.size());
  auto old = folder.entries.begin();
  for (auto& [name, file] : files) {
    while (old != folder.entries.end() && old->name < name) merged.push_back(std::move(*old++));
    if (old != folder.entries.end() && old->name == name) ++old;
    if (!merged.empty() && merged.back().name == name) merged.pop_back();  // named twice
    merged.push_back(CachedEntry{std::move(name), EntryKind::File, file, {}});
  }
  std::move(old, folder.entries.end(), std::back_inserter(merged));
  folder.entries = std::move(merged);
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, stamp_ns(st.st_mtim), stamp_ns(st.st_ctim),
                   st.st_mode};
}

const CachedEntry* CachedFolder::find(std::string_view name) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const CachedEntry& e, std::string_view n) { return e.name < n; });
  return it != entries.end() && it->name == name ? &*it : nullptr;
}

StatCache::StatCache() { state_.clock = real_time_ns; }

void StatCache::clear() {
  with_state([](State& s) {
    s.root.reset();
    s.last_walk_ns = std::numeric_limits<std::int64_t>::min();
  });
}

void StatCache::set_clock(Clock clock) {
  with_state([&](State& s) { s.clock = clock ? std::move(clock) : Clock(real_time_ns); });
}

void StatCache::set_before_read(std::function<void(const std::string&)> hook) {
  with_state([&](State& s) { s.before_read = std::move(hook); });
}

std::optional<git_oid> StatCache::trusted_blob(std::string_view relative, const struct stat& st) {
  return with_state([&](State& s) -> std::optional<git_oid> {
    const CachedFolder* folder = s.root.get();
    std::size_t start = 0;
    while (folder != nullptr) {
      const std::size_t slash = relative.find('/', start);
      const std::string_view name = relative.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      const CachedEntry* entry = folder->find(name);
      if (entry == nullptr) return std::nullopt;
      if (slash == std::string_view::npos) {
        if (const TrustedFile* file = entry->trusted_for(FileStamp::of(st))) return file->blob;
        return std::nullopt;
      }
      folder = entry->folder.get();
      start = slash + 1;
    }
    return std::nullopt;
  });
}

void StatCache::learn(State& state, LearntFiles learnt, std::int64_t walk_ns) {
  if (learnt.empty()) return;
  if (!state.root) state.root = std::make_unique<CachedFolder>();
  for (auto& [path, files] : learnt) merge_files(folder_at(*state.root, path), std::move(files));
  state.last_walk_ns = walk_ns;
}

bool StatCache::trustworthy(const FileStamp& stamp, std::int64_t walk_ns) {
  return stamp.mtime_ns < walk_ns - kRacyMarginNs && stamp.ctime_ns < walk_ns - kRacyMarginNs;
}

bool StatCache::is_local_file_system(long f_type) {
  switch (static_cast<unsigned long>(f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace zv
