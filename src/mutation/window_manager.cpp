/*
 * Keeps a list in memory in step with the stored windows. Opening inserts the row first and lists
 * the window afterwards; closing completes the row first and unlists it afterwards. A database
 * failure returns before the list is touched. The mutex guards the list alone and is not held
 * during database calls, so reading the ids never waits for storage.
 */
#include "mutation/window_manager.hpp"

#include <algorithm>

#include "storage/mutation_records.hpp"
#include "storage/repositories/mutation_window_repo.hpp"
#include "storage/sqlite.hpp"

namespace zv {

struct ActiveWindow {
  MutationWindow window;  // the record as it was when opened
};

MutationWindowManager::MutationWindowManager(std::shared_ptr<AsyncDb> db) : db_(std::move(db)) {}

// Defined here because destroying the vector needs the full ActiveWindow, which the header only
// declares.
MutationWindowManager::~MutationWindowManager() = default;

Result<std::string> MutationWindowManager::open_window(const std::string& execution_id,
                                                       const std::string& snapshot_before,
                                                       const std::string& agent_run_id) {
  MutationWindow window = MutationWindow::make(execution_id, snapshot_before, agent_run_id);
  std::string id = window.id;
  // The callback works on its own copy, since the original is moved into the list further down.
  ZV_TRY(db_->call([window](db::Connection& conn) -> std::expected<void, SqliteError> {
    if (!MutationWindowRepo::insert(conn, window)) {
      return std::unexpected(SqliteError::execute_returned_results());
    }
    return {};
  }));
  std::lock_guard lock(mutex_);
  active_.push_back(ActiveWindow{std::move(window)});
  return id;
}

VoidResult MutationWindowManager::close_window(const std::string& id,
                                               const std::string& snapshot_after,
                                               ConfidenceLevel confidence) {
  // When this fails the window stays listed, so active_ids still reports it and the caller can
  // close it again.
  ZV_TRY(db_->call(
      [id, snapshot_after, confidence](db::Connection& conn) -> std::expected<void, SqliteError> {
        if (!MutationWindowRepo::complete(conn, id, snapshot_after, confidence)) {
          return std::unexpected(SqliteError::execute_returned_results());
        }
        return {};
      }));
  std::lock_guard lock(mutex_);
  std::erase_if(active_, [&](const ActiveWindow& entry) { return entry.window.id == id; });
  return {};
}

std::vector<std::string> MutationWindowManager::active_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(active_.size());
  for (const auto& entry : active_) ids.push_back(entry.window.id);
  return ids;
}

}  // namespace zv
