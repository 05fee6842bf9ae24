#include "shadow_git/stat_cache.hpp"

#include <linux/magic.h>

#include <algorithm>
#include <ctime>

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
