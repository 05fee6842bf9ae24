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

// `text` when it fits in the `left` bytes of the row, which it then takes.
std::optional<std::string> keep_if_fits(std::optional<std::string> text, std::uint64_t& left) {
  if (!text || text->size() > left) return std::nullopt;
  left -= text->size();
  return text;
}

// The stored text of written bytes when it fits; its size is judged before it is made. Bytes
// that are UTF-8 already are that text and are kept as they are.
std::optional<std::string> new_text_if_fits(std::string bytes, std::uint64_t& left) {
  // A replaced sequence never gets shorter, so bytes over the room need no closer look.
  if (bytes.size() > left) return std::nullopt;
  if (is_valid_utf8(bytes)) return keep_if_fits(std::move(bytes), left);
  if (lossy_utf8_size(bytes) > left) return std::nullopt;
  return keep_if_fits(lossy_utf8(bytes), left);
}

}  // namespace

ChangeSetTracker::ChangeSetTracker(std::shared_ptr<AsyncDb> db, std::string window_id,
                                   ChangeSetLimit limit)
    : db_(std::move(db)), window_id_(std::move(window_id)), limit_(limit) {}

Result<std::string> ChangeSetTracker::record_create(const std::filesystem::path& file,
                                                    std::string new_content) {
  std::uint64_t left = limit_.text_budget(file);
  auto after = new_text_if_fits(std::move(new_content), left);
  return record(TrackedChange{"", path_text(file), std::nullopt, std::move(after), std::nullopt,
                              ChangeOperation::Create});
}

Result<std::string> ChangeSetTracker::record_modify(const std::filesystem::path& file,
                                                    std::optional<std::string> old_content,
                                                    std::string new_content) {
  std::string file_path = path_text(file);
  std::uint64_t left = limit_.text_budget(file);
  auto before = keep_if_fits(std::move(old_content), left);
  auto after = new_text_if_fits(std::move(new_content), left);
  std::optional<std::string> diff;
  if (before && after) {
    diff = keep_if_fits(changeset::generate_unified_diff(*before, *after, file_path), left);
  }
  return record(TrackedChange{"", std::move(file_path), std::move(before), std::move(after),
                              std::move(diff), ChangeOperation::Modify});
}

Result<std::string> ChangeSetTracker::record_delete(const std::filesystem::path& file,
                                                    std::optional<std::string> old_content) {
  std::uint64_t left = limit_.text_budget(file);
  auto before = keep_if_fits(std::move(old_content), left);
  return record(TrackedChange{"", path_text(file), std::move(before), std::nullopt, std::nullopt,
                              ChangeOperation::Delete});
}

Result<std::string> ChangeSetTracker::record(TrackedChange change) {
  // The texts move into the row, the database thread stores them from there (the call waits for
  // it, so the row is lent, not copied), and they move back: a text is held once on its way in.
  ChangeSet row = ChangeSet::make(window_id_, change.file_path, operation_word(change.operation));
  row.content_before = std::move(change.content_before);
  row.content_after = std::move(change.content_after);
  row.diff = std::move(change.diff);
  change.id = row.id;
  ZV_TRY(db_->call([&row](db::Connection& conn) -> std::expected<void, SqliteError> {
    if (!ChangeSetRepo::insert(conn, row)) {
      return std::unexpected(SqliteError::execute_returned_results());
    }
    return {};
  }));
  change.content_before = std::move(row.content_before);
  change.content_after = std::move(row.content_after);
  change.diff = std::move(row.diff);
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
