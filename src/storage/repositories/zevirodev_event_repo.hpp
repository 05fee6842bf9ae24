// Narrative events, and the two read-only views for display: the narrative graph (window changes
// and events merged newest first, with every thread) and the details of one mutation window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage/db.hpp"
#include "storage/event_records.hpp"

namespace zv {

struct ZevirodevGraph {
  std::vector<ZevirodevGraphNode> nodes;
  std::vector<ThreadInfo> threads;
};

struct ZevirodevEventRepo {
  static Result<void> insert(db::Connection conn, const ZevirodevEvent& event);

  // Newest first. A thread filter matches the event's own thread only, not its parent.
  // limit defaults to 100 (negative: no limit), offset to 0.
  static Result<std::vector<ZevirodevEvent>> list(db::Connection conn,
                                                  const std::optional<std::string>& event_type,
                                                  const std::optional<std::string>& thread_id,
                                                  std::optional<std::int64_t> limit,
                                                  std::optional<std::int64_t> offset);

  // Window rows (one per change set) and event rows, each source limited and offset on its own,
  // merged by timestamp text descending (window nodes first on ties), cut to `limit` (default
  // 50; negative keeps all); plus every thread, oldest first. With a thread, events whose
  // thread or parent thread is it belong to the graph.
  static Result<ZevirodevGraph> get_zevirodev_graph(db::Connection conn,
                                                    const std::optional<std::string>& thread_id,
                                                    std::optional<std::int64_t> limit,
                                                    std::optional<std::int64_t> offset);

  // The graph's row readers.
  static Result<ZevirodevGraphNode> map_mw_row(const db::Row& row);
  static Result<ZevirodevGraphNode> map_event_row(const db::Row& row);

  // The window and its change sets (oldest first), times in the database form; none when no
  // window has the id.
  static Result<std::optional<MutationWindowDetails>> get_mutation_window_details(
      db::Connection conn, std::string_view window_id);
};

}  // namespace zv
