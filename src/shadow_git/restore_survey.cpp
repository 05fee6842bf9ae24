#include "shadow_git/restore_survey.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/large_file_blob.hpp"
#include "shadow_git/restore_blobs.hpp"
#include "shadow_git/walk_pool.hpp"

namespace zv {
namespace {

// A file up to this size is read whole to be hashed; a larger one is hashed in pieces, so the
// survey holds at most this much per worker.
constexpr std::size_t kReadWholeBytes = 1024 * 1024;

// The size of the blob `id`, from its header alone; none when it is missing or not a blob (the
// restore then writes the file, and its check of the blob answers why it cannot).
std::optional<std::uint64_t> blob_size(git_odb* odb, const git_oid& id) {
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, odb, &id) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  if (type != GIT_OBJECT_BLOB) return std::nullopt;
  return size;
}

// The blob id of an opened file's bytes, and the type of its file system when they are surely
// the bytes of the stat `listed` (steady_file_system).
struct HashedFile {
  git_oid blob;
  std::optional<long> file_system;
};

std::optional<HashedFile> hash_listed_file(const OpenedFile& file, const struct stat& listed) {
  const auto size = static_cast<std::uint64_t>(listed.st_size);
  if (size <= kReadWholeBytes) {
    auto read = read_listed_file(file, listed, kReadWholeBytes);
    if (!read || read->bytes.size() > kReadWholeBytes) return std::nullopt;
    return HashedFile{git::hash_blob(read->bytes),
                      read->steady ? std::optional<long>(read->file_system_type) : std::nullopt};
  }
  const std::optional<git_oid> blob = hash_file_blob(file.fd.get(), size);
  if (!blob) return std::nullopt;
  return HashedFile{*blob, steady_file_system(file.fd.get(), listed, size)};
}

class Surveyor {
 public:
  Surveyor(const WalkRules& rules, const std::unordered_map<std::string, git_oid>& wanted,
           git_odb* odb, const StatCache::State& cache, std::int64_t walk_ns, WalkPool& pool,
           RestoreSurvey& out)
      : rules_(rules),
        wanted_(wanted),
        odb_(odb),
        cache_(cache),
        walk_ns_(walk_ns),
        pool_(pool),
        out_(out) {}

  void submit(WalkDir dir, std::string prefix, const CachedFolder* cached) {
    auto shared = std::make_shared<WalkDir>(std::move(dir));
    pool_.submit([this, dir = std::move(shared), prefix = std::move(prefix), cached] {
      visit(dir, prefix, cached);
    });
  }

  // Takes back what was found held by hashing where the blob is not stored: the cache names
  // only objects of the repository, and the restore fails as it must when it comes to write the
  // file. Asked once per blob on one thread, after the walk: the object database answers one
  // thread at a time.
  void keep_stored_only() {
    std::unordered_map<git_oid, bool, OidHash, OidEqual> stored;
    const auto is_stored = [&](const git_oid& id) {
      auto [it, added] = stored.emplace(id, false);
      if (added) it->second = git_odb_exists(odb_, &id) == 1;
      return it->second;
    };
    for (const std::string& path : hashed_) {
      auto& held = out_.present.at(path);
      if (!is_stored(*held)) held.reset();
    }
    for (auto& [folder, files] : out_.learnt) {
      std::erase_if(files, [&](const auto& file) { return !is_stored(file.second.blob); });
    }
    std::erase_if(out_.learnt, [](const auto& folder) { return folder.second.empty(); });
  }

 private:
  void visit(const std::shared_ptr<WalkDir>& dir, const std::string& prefix,
             const CachedFolder* cached) {
    std::vector<std::string> deleted;
    std::vector<std::pair<std::string, std::optional<git_oid>>> present;
    bool keeps_others = false;
    for (FolderEntry& entry : dir->list(rules_)) {
      std::string rel = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      const CachedEntry* before = cached != nullptr ? cached->find(entry.name) : nullptr;
      if (S_ISDIR(entry.st.st_mode)) {
        if (auto sub = dir->open_child(entry.name.c_str())) {
          submit(std::move(*sub), std::move(rel),
                 before != nullptr ? before->folder.get() : nullptr);
        }
        continue;
      }
      if (!S_ISREG(entry.st.st_mode)) continue;
      std::string path = rel;
      std::replace(path.begin(), path.end(), '\\', '/');
      // A name with a backslash stays whatever is done at its "/" form.
      if (path != rel) keeps_others = true;
      const auto wanted = wanted_.find(path);
      if (wanted == wanted_.end()) {
        if (can_open_for_reading(dir->fd(), entry.name.c_str())) {
          deleted.push_back(std::move(path));
        } else {
          keeps_others = true;
        }
        continue;
      }
      if (path != rel) continue;
      if (const TrustedFile* file =
              before != nullptr ? before->trusted_for(FileStamp::of(entry.st)) : nullptr) {
        present.emplace_back(std::move(rel), file->blob);
        continue;
      }
      // Comparing a file costs a read of it: each is a task of its own, so the files of one
      // folder are hashed side by side.
      pool_.submit([this, dir, prefix, entry = std::move(entry), blob = wanted->second] {
        compare(*dir, prefix, entry, blob);
      });
    }
    std::lock_guard lock(mutex_);
    out_.keeps_others = out_.keeps_others || keeps_others;
    for (auto& path : deleted) out_.deleted.insert(std::move(path));
    for (auto& [path, blob] : present) out_.present.emplace(std::move(path), blob);
  }

  // Whether the file `entry` of `dir` holds the tree's blob `blob`. A file found holding it is
  // recorded for the cache where its read surely saw the listed stat and the cache's rule trusts
  // its stamps.
  void compare(const WalkDir& dir, const std::string& prefix, const FolderEntry& entry,
               const git_oid& blob) {
    std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    const auto size = static_cast<std::uint64_t>(entry.st.st_size);
    // Up to kReadWholeBytes, hashing the file costs less than reading the blob's header (which
    // the object database does for one thread at a time): only a larger file's size is
    // compared first.
    std::optional<git_oid> held;
    std::optional<TrustedFile> trusted;
    if (size <= kReadWholeBytes || blob_size(odb_, blob) == size) {
      if (cache_.before_read) cache_.before_read(path);
      const auto file = open_listed_file(dir.fd(), entry.name.c_str());
      const auto hashed = file ? hash_listed_file(*file, entry.st) : std::nullopt;
      if (hashed && git_oid_equal(&hashed->blob, &blob) != 0) {
        held = blob;
        const FileStamp stamp = FileStamp::of(entry.st);
        if (hashed->file_system && StatCache::is_local_file_system(*hashed->file_system) &&
            StatCache::trustworthy(stamp, walk_ns_)) {
          trusted = TrustedFile{stamp, blob};
        }
      }
    }
    std::lock_guard lock(mutex_);
    if (trusted) out_.learnt[prefix].emplace_back(entry.name, *trusted);
    if (held) hashed_.push_back(path);
    out_.present.emplace(std::move(path), held);
  }

 private:
  const WalkRules& rules_;
  const std::unordered_map<std::string, git_oid>& wanted_;
  git_odb* odb_;
  const StatCache::State& cache_;
  std::int64_t walk_ns_;
  WalkPool& pool_;
  RestoreSurvey& out_;
  std::mutex mutex_;
  std::vector<std::string> hashed_;  // paths found holding their blob by hashing
};

}  // namespace

bool RestoreSurvey::holds(const std::string& path, const git_oid& blob) const {
  const auto it = present.find(path);
  return it != present.end() && it->second && git_oid_equal(&*it->second, &blob);
}

RestoreSurvey survey_workspace(const std::filesystem::path& root, const WalkRules& rules,
                               const std::unordered_map<std::string, git_oid>& wanted, git_odb* odb,
                               const StatCache::State& cache, std::int64_t walk_ns) {
  RestoreSurvey out;
  auto dir = WalkDir::open_root(root);
  if (!dir) return out;
  WalkPool pool(WalkPool::default_threads());
  Surveyor surveyor(rules, wanted, odb, cache, walk_ns, pool, out);
  surveyor.submit(std::move(*dir), "", cache.root.get());
  pool.wait();
  surveyor.keep_stored_only();
  return out;
}

}  // namespace zv
