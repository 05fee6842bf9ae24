// What snapshots of one workspace remember between walks, so that an unchanged file is neither
// read nor hashed again and an unchanged folder's tree is not formatted again: for every file the
// walk could trust, the stat it had and its blob id; for every folder, its entries and its tree.
// Shared by every snapshot of the workspace through the repository handle. Its trusted file
// entries (not its trees) outlive the engine in a file of the data directory, saved at a clean
// stop and loaded at the next start (stat_cache_file.hpp), and are trusted there by the same rule.
//
// A file is trusted only when its stat is exactly the recorded one and both its stamps were
// strictly older than two seconds before the recording walk began. File systems stamp from a
// coarse clock that moves in ticks and can lag the real-time clock (and some store whole
// seconds), so a file changed in the same tick as a recorded read can keep its stamps; the
// margin leaves such a change no stamp the entry could match. Nothing is recorded on file
// systems whose stamps the kernel does not keep itself (network and user-space ones).
//
// A restore's survey, which reads and hashes the files the cache cannot vouch for, adds entries
// by the same rule for the files it found holding the tree's blob; a file the restore writes is
// never trustworthy by that rule (its stamps are the moment it was written), so the next snapshot
// reads it once.
//
// Entries name objects of the shadow repository. Nothing in the engine deletes objects; anything
// that ever does must clear the cache. An outside pruning of the repository is not supported
// while the engine runs; a loaded entry whose blob is missing is dropped at the load.
#pragma once

#include <git2.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv {

// The stat fields that tell whether a file is still the one an entry was made from.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  mode_t mode = 0;

  static FileStamp of(const struct stat& st);
  bool operator==(const FileStamp&) const = default;
};

enum class EntryKind : unsigned char { File, Folder, Other };

struct CachedFolder;

struct TrustedFile {
  FileStamp stamp;
  git_oid blob;
};

struct CachedEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
  std::optional<TrustedFile> file;       // a file the walk could trust
  std::unique_ptr<CachedFolder> folder;  // a folder the walk went through

  // The trusted file when it still has exactly the stat `stamp`, else null.
  const TrustedFile* trusted_for(const FileStamp& stamp) const {
    return file && file->stamp == stamp ? &*file : nullptr;
  }
};

struct CachedFolder {
  std::vector<CachedEntry> entries;  // by name, in byte order
  std::optional<git_oid> tree;       // none when the folder held no file
  // Entries were added or changed by a restore since `tree` was written (or none was): a
  // snapshot formats the folder's tree again rather than reuse it.
  bool tree_outdated = false;

  const CachedEntry* find(std::string_view name) const;
};

class StatCache {
 public:
  // Nanoseconds since the epoch on the real-time clock.
  using Clock = std::function<std::int64_t()>;

  struct State {
    std::unique_ptr<CachedFolder> root;
    std::int64_t last_walk_ns = std::numeric_limits<std::int64_t>::min();
    Clock clock;
    std::function<void(const std::string& relative)> before_read;
  };

  StatCache();

  // Runs `f(State&)` under the cache's own mutex (walks without the repository lock use it too).
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }

  // Forgets everything.
  void clear();
  // Test seams: the clock walks read their start from, and a call made just before a walk
  // reads a file (on a worker, before it opens the file; for a file too large to hold that was
  // hashed and found missing, also before it reads the file again to store it).
  void set_clock(Clock clock);
  void set_before_read(std::function<void(const std::string& relative)> hook);

  // The blob of the file at `relative` when its entry is trusted for the stat `st`.
  std::optional<git_oid> trusted_blob(std::string_view relative, const struct stat& st);

  // Trusted files of folders below the root (path from the root, "" for the root itself): name
  // and entry of each.
  using LearntFiles = std::map<std::string, std::vector<std::pair<std::string, TrustedFile>>>;
  // Adds the entries of `learnt`, files that a walk begun at `walk_ns` read whole and found
  // trustworthy, to what the state holds, replacing what it held at their names; every folder
  // on their way is marked outdated. The walk counts as the last one (hold the state since it
  // began, and reset it first if the clock was set back).
  static void learn(State& state, LearntFiles learnt, std::int64_t walk_ns);

  // An entry may be made for a file with these stamps by a walk that began at `walk_ns`.
  static bool trustworthy(const FileStamp& stamp, std::int64_t walk_ns);
  // The kernel keeps the stamps of this file system type (`f_type` of statfs) itself.
  static bool is_local_file_system(long f_type);

 private:
  std::mutex mutex_;
  State state_;
};

}  // namespace zv
