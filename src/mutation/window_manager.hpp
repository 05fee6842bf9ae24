// Opens and closes mutation windows: the recorded span of one workspace mutation, one
// `mutation_windows` row each. The windows this process opened and has not closed stay listed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error.hpp"

namespace zv {

class AsyncDb;
enum class ConfidenceLevel;  // storage/mutation_records.hpp
struct ActiveWindow;         // one window opened here and not yet closed

class MutationWindowManager {
 public:
  explicit MutationWindowManager(std::shared_ptr<AsyncDb> db);
  ~MutationWindowManager();
  MutationWindowManager(const MutationWindowManager&) = delete;
  MutationWindowManager& operator=(const MutationWindowManager&) = delete;

  // Stores an open window and returns its id. A failed insert is reported as the database
  // layer's fixed "Execute returned results" error and lists nothing.
  Result<std::string> open_window(const std::string& execution_id,
                                  const std::string& snapshot_before,
                                  const std::string& agent_run_id);

  // Completes the row (snapshot_after, confidence, ended_at now) and unlists the window. An id
  // that names no window succeeds and changes nothing.
  VoidResult close_window(const std::string& id, const std::string& snapshot_after,
                          ConfidenceLevel confidence);

  // Ids of the windows opened here and not yet closed, in opening order.
  std::vector<std::string> active_ids() const;

 private:
  std::shared_ptr<AsyncDb> db_;
  mutable std::mutex mutex_;
  std::vector<ActiveWindow> active_;
};

}  // namespace zv
