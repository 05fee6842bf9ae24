// Records the change sets of one mutation window: one `change_sets` row per changed file.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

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
  ChangeSetTracker(std::shared_ptr<AsyncDb> db, std::string window_id);

  // Each stores one row and returns its id. A failed insert is reported as the database
  // layer's fixed "Execute returned results" error and tracks nothing.
  Result<std::string> record_create(const std::filesystem::path& file, std::string new_content);
  Result<std::string> record_modify(const std::filesystem::path& file, std::string old_content,
                                    std::string new_content);
  // No old content (a FIFO, socket or device) leaves content_before NULL.
  Result<std::string> record_delete(const std::filesystem::path& file,
                                    std::optional<std::string> old_content);

  std::vector<TrackedChange> changes() const;

 private:
  Result<std::string> record(TrackedChange change);

  std::shared_ptr<AsyncDb> db_;
  std::string window_id_;
  mutable std::mutex mutex_;
  std::vector<TrackedChange> changes_;
};

}  // namespace zv
