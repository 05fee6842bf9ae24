// Narrative events (free-form, timestamped facts a client records) and the read-only views built
// over them: the narrative graph and the details of one mutation window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "storage/time_codec.hpp"
#include "util/time.hpp"

namespace zv {

// A row of `zevirodev_events`. Its links are plain texts (the table has no foreign keys), and it
// has no JSON form of its own.
struct ZevirodevEvent {
  std::string id;
  std::string event_type;
  std::optional<std::string> thread_id;
  std::optional<std::string> parent_thread_id;
  std::optional<std::string> environment_id;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> agent_run_id;
  std::optional<Json> metadata;
  UtcTime created_at{};

  // New id, created now, no links and no metadata.
  static ZevirodevEvent make(std::string event_type);
};

// One thread of the graph; `status` is the stored text, not mapped to a status value.
struct ThreadInfo {
  std::string id;
  std::string objective_id;
  std::string name;
  std::optional<std::string> parent_thread_id;
  std::string status;
};

// One entry of the narrative graph: a window joined with one of its change sets, or an event.
// `timestamp` is the stored text, unparsed; the graph orders by it as text.
struct ZevirodevGraphNode {
  std::string id;
  std::string node_type;
  std::string thread_id;
  std::string thread_name;
  std::optional<std::string> parent_thread_id;
  std::optional<std::string> agent_run_id;
  std::optional<std::string> agent_name;
  std::string objective_id;
  std::optional<std::string> file_path;
  Json operation_details;                       // always null
  std::optional<std::string> tree_hash_before;  // always absent
  std::optional<std::string> tree_hash_after;   // always absent
  std::string timestamp;
  std::optional<std::string> snapshot_before;
  std::optional<std::string> snapshot_after;
  std::optional<std::string> environment_id;
  Json metadata;  // null when absent
};

// A change set as the window details show it: times in the database form, no contents.
struct ChangeSetDetail {
  std::string id;
  std::string file_path;
  std::string operation;
  std::optional<std::string> diff;
  std::string created_at;
};

// A window with its change sets; times in the database form, no confidence.
struct MutationWindowDetails {
  std::string id;
  std::string execution_id;
  std::string snapshot_before;
  std::optional<std::string> snapshot_after;
  std::string agent_run_id;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::vector<ChangeSetDetail> changesets;
};

// Row order only: an event is stored and listed, never read from or written as JSON.
template <>
struct RecordInfo<ZevirodevEvent> {
  static constexpr std::string_view name = "ZevirodevEvent";
  static constexpr auto fields = std::tuple{
      field<&ZevirodevEvent::id>("id"),
      field<&ZevirodevEvent::event_type>("event_type"),
      field<&ZevirodevEvent::thread_id>("thread_id"),
      field<&ZevirodevEvent::parent_thread_id>("parent_thread_id"),
      field<&ZevirodevEvent::environment_id>("environment_id"),
      field<&ZevirodevEvent::snapshot_id>("snapshot_id"),
      field<&ZevirodevEvent::agent_run_id>("agent_run_id"),
      field<&ZevirodevEvent::metadata>("metadata"),
      field<&ZevirodevEvent::created_at>("created_at"),
  };
};

// The result types below are only ever written, as Json values (members in byte order).
template <>
struct RecordInfo<ThreadInfo> {
  static constexpr std::string_view name = "ThreadInfo";
  static constexpr auto fields = std::tuple{
      field<&ThreadInfo::id>("id"),
      field<&ThreadInfo::objective_id>("objective_id"),
      field<&ThreadInfo::name>("name"),
      field<&ThreadInfo::parent_thread_id>("parent_thread_id"),
      field<&ThreadInfo::status>("status"),
  };
};

template <>
struct RecordInfo<ZevirodevGraphNode> {
  static constexpr std::string_view name = "ZevirodevGraphNode";
  static constexpr auto fields = std::tuple{
      field<&ZevirodevGraphNode::id>("id"),
      field<&ZevirodevGraphNode::node_type>("node_type"),
      field<&ZevirodevGraphNode::thread_id>("thread_id"),
      field<&ZevirodevGraphNode::thread_name>("thread_name"),
      field<&ZevirodevGraphNode::parent_thread_id>("parent_thread_id"),
      field<&ZevirodevGraphNode::agent_run_id>("agent_run_id"),
      field<&ZevirodevGraphNode::agent_name>("agent_name"),
      field<&ZevirodevGraphNode::objective_id>("objective_id"),
      field<&ZevirodevGraphNode::file_path>("file_path"),
      field<&ZevirodevGraphNode::operation_details>("operation_details"),
      field<&ZevirodevGraphNode::tree_hash_before>("tree_hash_before"),
      field<&ZevirodevGraphNode::tree_hash_after>("tree_hash_after"),
      field<&ZevirodevGraphNode::timestamp>("timestamp"),
      field<&ZevirodevGraphNode::snapshot_before>("snapshot_before"),
      field<&ZevirodevGraphNode::snapshot_after>("snapshot_after"),
      field<&ZevirodevGraphNode::environment_id>("environment_id"),
      field<&ZevirodevGraphNode::metadata>("metadata"),
  };
};

template <>
struct RecordInfo<ChangeSetDetail> {
  static constexpr std::string_view name = "ChangeSetDetail";
  static constexpr auto fields = std::tuple{
      field<&ChangeSetDetail::id>("id"),
      field<&ChangeSetDetail::file_path>("file_path"),
      field<&ChangeSetDetail::operation>("operation"),
      field<&ChangeSetDetail::diff>("diff"),
      field<&ChangeSetDetail::created_at>("created_at"),
  };
};

template <>
struct RecordInfo<MutationWindowDetails> {
  static constexpr std::string_view name = "MutationWindowDetails";
  static constexpr auto fields = std::tuple{
      field<&MutationWindowDetails::id>("id"),
      field<&MutationWindowDetails::execution_id>("execution_id"),
      field<&MutationWindowDetails::snapshot_before>("snapshot_before"),
      field<&MutationWindowDetails::snapshot_after>("snapshot_after"),
      field<&MutationWindowDetails::agent_run_id>("agent_run_id"),
      field<&MutationWindowDetails::started_at>("started_at"),
      field<&MutationWindowDetails::ended_at>("ended_at"),
      field<&MutationWindowDetails::changesets>("changesets"),
  };
};

}  // namespace zv
