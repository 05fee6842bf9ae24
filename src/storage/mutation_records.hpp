// Mutation windows (one burst of workspace changes for one agent run) and the change sets that
// record each changed file inside a window.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"
#include "storage/time_codec.hpp"
#include "util/time.hpp"

namespace zv {

enum class ConfidenceLevel { High, Low };

// The words in value order; a stored word matching neither reads as the first.
template <>
struct EnumInfo<ConfidenceLevel> {
  static constexpr std::array<std::string_view, 2> words = {"high", "low"};
};

// "high" or "low": the level's form in the database and in JSON.
std::string_view confidence_word(ConfidenceLevel level);

struct MutationWindow {
  std::string id;
  std::string execution_id;
  std::string snapshot_before;
  std::optional<std::string> snapshot_after;  // absent while the window is open
  ConfidenceLevel confidence = ConfidenceLevel::High;
  UtcTime started_at{};
  std::optional<UtcTime> ended_at;  // absent while the window is open
  std::string agent_run_id;

  // New id, High confidence, started now, open (no snapshot after, no end).
  static MutationWindow make(std::string execution_id, std::string snapshot_before,
                             std::string agent_run_id);
};

struct ChangeSet {
  std::string id;
  std::string mutation_window_id;
  std::string file_path;
  std::string operation;  // "create", "modify", "delete" by the callers; not restricted here
  std::optional<std::string> content_before;
  std::optional<std::string> content_after;
  std::optional<std::string> diff;
  UtcTime created_at{};

  // New id, created now, no contents and no diff (callers fill those before inserting).
  static ChangeSet make(std::string mutation_window_id, std::string file_path,
                        std::string operation);
};

template <>
struct RecordInfo<MutationWindow> {
  static constexpr std::string_view name = "MutationWindow";
  static constexpr auto fields = std::tuple{
      field<&MutationWindow::id>("id"),
      field<&MutationWindow::execution_id>("execution_id"),
      field<&MutationWindow::snapshot_before>("snapshot_before"),
      field<&MutationWindow::snapshot_after>("snapshot_after"),
      field<&MutationWindow::confidence>("confidence"),
      field<&MutationWindow::started_at>("started_at"),
      field<&MutationWindow::ended_at>("ended_at"),
      field<&MutationWindow::agent_run_id>("agent_run_id"),
  };
};

template <>
struct RecordInfo<ChangeSet> {
  static constexpr std::string_view name = "ChangeSet";
  static constexpr auto fields = std::tuple{
      field<&ChangeSet::id>("id"),
      field<&ChangeSet::mutation_window_id>("mutation_window_id"),
      field<&ChangeSet::file_path>("file_path"),
      field<&ChangeSet::operation>("operation"),
      field<&ChangeSet::content_before>("content_before"),
      field<&ChangeSet::content_after>("content_after"),
      field<&ChangeSet::diff>("diff"),
      field<&ChangeSet::created_at>("created_at"),
  };
};

}  // namespace zv
