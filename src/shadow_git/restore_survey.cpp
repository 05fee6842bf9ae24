#include "shadow_git/restore_survey.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "shadow_git/walk_pool.hpp"

namespace zv {
namespace {

class Surveyor {
 public:
  Surveyor(const WalkRules& rules, const std::unordered_set<std::string>& wanted, WalkPool& pool,
           RestoreSurvey& out)
      : rules_(rules), wanted_(wanted), pool_(pool), out_(out) {}

  void submit(WalkDir dir, std::string prefix, const CachedFolder* cached) {
    pool_.submit([this, dir = std::move(dir), prefix = std::move(prefix), cached]() mutable {
      visit(dir, prefix, cached);
    });
  }

 private:
  void visit(WalkDir& dir, const std::string& prefix, const CachedFolder* cached) {
    std::vector<std::string> deleted;
    std::vector<std::pair<std::string, std::optional<git_oid>>> present;
    bool keeps_others = false;
    for (const FolderEntry& entry : dir.list(rules_)) {
      std::string rel = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      const CachedEntry* before = cached != nullptr ? cached->find(entry.name) : nullptr;
      if (S_ISDIR(entry.st.st_mode)) {
        if (auto sub = dir.open_child(entry.name.c_str())) {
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
      if (!wanted_.contains(path)) {
        if (can_open_for_reading(dir.fd(), entry.name.c_str())) {
          deleted.push_back(std::move(path));
        } else {
          keeps_others = true;
        }
        continue;
      }
      if (path != rel) continue;
      std::optional<git_oid> blob;
      if (const TrustedFile* file =
              before != nullptr ? before->trusted_for(FileStamp::of(entry.st)) : nullptr) {
        blob = file->blob;
      }
      present.emplace_back(std::move(rel), blob);
    }
    std::lock_guard lock(mutex_);
    out_.keeps_others = out_.keeps_others || keeps_others;
    for (auto& path : deleted) out_.deleted.insert(std::move(path));
    for (auto& [path, blob] : present) out_.present.emplace(std::move(path), blob);
  }

  const WalkRules& rules_;
  const std::unordered_set<std::string>& wanted_;
  WalkPool& pool_;
  RestoreSurvey& out_;
  std::mutex mutex_;
};

}  // namespace

bool RestoreSurvey::holds(const std::string& path, const git_oid& blob) const {
  const auto it = present.find(path);
  return it != present.end() && it->second && git_oid_equal(&*it->second, &blob);
}

RestoreSurvey survey_workspace(const std::filesystem::path& root, const WalkRules& rules,
                               const std::unordered_set<std::string>& wanted,
                               const CachedFolder* cached) {
  RestoreSurvey out;
  auto dir = WalkDir::open_root(root);
  if (!dir) return out;
  WalkPool pool(WalkPool::default_threads());
  Surveyor surveyor(rules, wanted, pool, out);
  surveyor.submit(std::move(*dir), "", cached);
  pool.wait();
  return out;
}

}  // namespace zv
