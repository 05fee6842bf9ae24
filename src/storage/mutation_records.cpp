/*
 * Builds new windows and change sets in memory and turns a confidence level into its stored word.
 * Neither factory touches the database or checks the texts it is given.
 */
#include "storage/mutation_records.hpp"

#include "util/uuid.hpp"

namespace zv {

std::string_view confidence_word(ConfidenceLevel level) {
  // The enum value is the index, so Low (1) gives words[1], "low". Reordering the enumerators
  // without the words, or the reverse, would change what stored rows mean.
  return EnumInfo<ConfidenceLevel>::words[static_cast<std::size_t>(level)];
}

MutationWindow MutationWindow::make(std::string execution_id, std::string snapshot_before,
                                    std::string agent_run_id) {
  return MutationWindow{
      .id = new_uuid_v4(),
      .execution_id = std::move(execution_id),
      .snapshot_before = std::move(snapshot_before),
      .snapshot_after = std::nullopt,
      .confidence = ConfidenceLevel::High,
      .started_at = utc_now(),
      .ended_at = std::nullopt,
      .agent_run_id = std::move(agent_run_id),
  };
}

ChangeSet ChangeSet::make(std::string mutation_window_id, std::string file_path,
                          std::string operation) {
  return ChangeSet{
      .id = new_uuid_v4(),
      .mutation_window_id = std::move(mutation_window_id),
      .file_path = std::move(file_path),
      .operation = std::move(operation),
      .content_before = std::nullopt,
      .content_after = std::nullopt,
      .diff = std::nullopt,
      .created_at = utc_now(),
  };
}

}  // namespace zv
