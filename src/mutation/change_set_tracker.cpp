#include "mutation/change_set_tracker.hpp"

#include "mutation/changeset.hpp"
#include "storage/mutation_records.hpp"
#include "storage/repositories/change_set_repo.hpp"
#include "storage/sqlite.hpp"
#include "util/utf8.hpp"

namespace zv {

namespace {

const char* operation_word(ChangeOperation op) {
  switch (op) {
    case ChangeOperation::Create:
      return "create";
    case ChangeOperation::Modify:
      return "modify";
    case ChangeOperation::Delete:
      return "delete";
  }
  return "modify";
}

std::string path_text(const std::filesystem::path& file) { return lossy_utf8(file.native()); }

}  // namespace

ChangeSetTracker::ChangeSetTracker(std::shared_ptr<AsyncDb> db, std::string window_id)
    : db_(std::move(db)), window_id_(std::move(window_id)) {}

Result<std::string> ChangeSetTracker::record_create(const std::filesystem::path& file,
                                                    std::string new_content) {
  return record(TrackedChange{"", path_text(file), std::nullopt, std::move(new_content),
                              std::nullopt, ChangeOperation::Create});
}

Result<std::string> ChangeSetTracker::record_modify(const std::filesystem::path& file,
                                                    std::string old_content,
                                                    std::string new_content) {
  std::string file_path = path_text(file);
  std::string diff = changeset::generate_unified_diff(old_content, new_content, file_path);
  return record(TrackedChange{"", std::move(file_path), std::move(old_content),
                              std::move(new_content), std::move(diff), ChangeOperation::Modify});
}

Result<std::string> ChangeSetTracker::record_delete(const std::filesystem::path& file,
                                                    std::optional<std::string> old_content) {
  return record(TrackedChange{"", path_text(file), std::move(old_content), std::nullopt,
                              std::nullopt, ChangeOperation::Delete});
}

Result<std::string> ChangeSetTracker::record(TrackedChange change) {
  ChangeSet row = ChangeSet::make(window_id_, change.file_path, operation_word(change.operation));
  row.content_before = change.content_before;
  row.content_after = change.content_after;
  row.diff = change.diff;
  change.id = row.id;
  ZV_TRY(
      db_->call([row = std::move(row)](db::Connection& conn) -> std::expected<void, SqliteError> {
        if (!ChangeSetRepo::insert(conn, row)) {
          return std::unexpected(SqliteError::execute_returned_results());
        }
        return {};
      }));
  std::string id = change.id;
  std::lock_guard lock(mutex_);
  changes_.push_back(std::move(change));
  return id;
}

std::vector<TrackedChange> ChangeSetTracker::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

}  // namespace zv
