// Records the change sets of one mutation window: one `change_sets` row per changed file. Texts
// are stored while the row has room for them, in column order: the old text, the new text, then
// the diff of a modification. One that does not fit is stored as NULL, and a modification missing
// either text has no diff; everything else is stored whole.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "mutation/change_set_limit.hpp"

namespace zv {

class AsyncDb;

enum class ChangeOperation { Create, Modify, Delete };

struct TrackedChange {
  std::string id;
  std::string file_path;
  std::optional<std::string> content_before;
  std::optional<std::string> content_after;
  std::optional<std::string> diff;
  ChangeOperation operation;
};

class ChangeSetTracker {
 public:
  ChangeSetTracker(std::shared_ptr<AsyncDb> db, std::string window_id,
                   ChangeSetLimit limit = ChangeSetLimit());

  // Each stores one row and returns its id. A failed insert is reported as the database
  // layer's fixed "Execute returned results" error and tracks nothing. The new content is the
  // bytes written, stored as text with ill-formed UTF-8 replaced, and only made into that text
  // when it fits. No old content (a special file, or one too large to read) is stored as NULL.
  Result<std::string> record_create(const std::filesystem::path& file, std::string new_content);
  Result<std::string> record_modify(const std::filesystem::path& file,
                                    std::optional<std::string> old_content,
                                    std::string new_content);
  Result<std::string> record_delete(const std::filesystem::path& file,
                                    std::optional<std::string> old_content);

  std::vector<TrackedChange> changes() const;

 private:
  Result<std::string> record(TrackedChange change);

  std::shared_ptr<AsyncDb> db_;
  std::string window_id_;
  ChangeSetLimit limit_;
  mutable std::mutex mutex_;
  std::vector<TrackedChange> changes_;
};

}  // namespace zv
