/*
 * Records narrative events, lists them by filter and builds two views for display. The graph reads
 * window rows and event rows with separate queries, turns both into one node type through two row
 * readers, then merges, sorts and cuts them before adding the threads. The details view takes the
 * window from `MutationWindowRepo` and its changes from `ChangeSetRepo`, then moves both into
 * display structs. `ZV_TRY` hands a failure up at once, so no half-built view is returned.
 */
#include "storage/repositories/zevirodev_event_repo.hpp"

#include <algorithm>

#include "storage/record_row.hpp"
#include "storage/repositories/change_set_repo.hpp"
#include "storage/repositories/mutation_window_repo.hpp"

namespace zv {

namespace {

constexpr std::int64_t kDefaultListLimit = 100;
// Applies to each source and again to the merged list: by default up to 50 window rows and 50
// event rows are read, and at most 50 of those 100 nodes are kept.
constexpr std::int64_t kDefaultGraphLimit = 50;

}  // namespace

Result<void> ZevirodevEventRepo::insert(db::Connection conn, const ZevirodevEvent& event) {
  static constexpr std::string_view kSql =
      "INSERT INTO zevirodev_events (id, event_type, thread_id, parent_thread_id, "
      "environment_id, snapshot_id, agent_run_id, metadata, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return insert_record(conn, kSql, event);
}

// Chooses one of four fixed statements by which filters are present, so values are bound and never
// pasted into the SQL. The four must keep the same column list, because they share a mapper.
Result<std::vector<ZevirodevEvent>> ZevirodevEventRepo::list(
    db::Connection conn, const std::optional<std::string>& event_type,
    const std::optional<std::string>& thread_id, std::optional<std::int64_t> limit,
    std::optional<std::int64_t> offset) {
  static constexpr std::string_view kByTypeAndThread =
      "SELECT id, event_type, thread_id, parent_thread_id, environment_id, snapshot_id, "
      "agent_run_id, metadata, created_at FROM zevirodev_events WHERE event_type = ? AND "
      "thread_id = ? ORDER BY created_at DESC LIMIT ? OFFSET ?";
  static constexpr std::string_view kByThread =
      "SELECT id, event_type, thread_id, parent_thread_id, environment_id, snapshot_id, "
      "agent_run_id, metadata, created_at FROM zevirodev_events WHERE thread_id = ? "
      "ORDER BY created_at DESC LIMIT ? OFFSET ?";
  static constexpr std::string_view kByType =
      "SELECT id, event_type, thread_id, parent_thread_id, environment_id, snapshot_id, "
      "agent_run_id, metadata, created_at FROM zevirodev_events WHERE event_type = ? "
      "ORDER BY created_at DESC LIMIT ? OFFSET ?";
  static constexpr std::string_view kAll =
      "SELECT id, event_type, thread_id, parent_thread_id, environment_id, snapshot_id, "
      "agent_run_id, metadata, created_at FROM zevirodev_events "
      "ORDER BY created_at DESC LIMIT ? OFFSET ?";
  const std::int64_t lim = limit.value_or(kDefaultListLimit);
  const std::int64_t off = offset.value_or(0);
  const auto map = map_record_row<ZevirodevEvent>;
  // Must be tested before the single filters; otherwise a call with both would match the thread
  // branch and lose its type filter.
  if (event_type && thread_id) {
    return db::query_list(conn, kByTypeAndThread, map, *event_type, *thread_id, lim, off);
  }
  if (thread_id) return db::query_list(conn, kByThread, map, *thread_id, lim, off);
  if (event_type) return db::query_list(conn, kByType, map, *event_type, lim, off);
  return db::query_list(conn, kAll, map, lim, off);
}

// Reads columns by index, so the order here is tied to the SELECT lists of both `kWindowsOfThread`
// and `kWindows`. Inserting a column in the middle of either one shifts the later indexes.
Result<ZevirodevGraphNode> ZevirodevEventRepo::map_mw_row(const db::Row& row) {
  ZevirodevGraphNode node;
  // This is the window's id, not the change set's: a window with three change sets yields three
  // nodes with the same `id`, so it cannot serve as a unique node key.
  node.id = ZV_TRY(row.text(0));
  // The operation is NULL for a window without change sets, which the LEFT JOIN keeps as one row;
  // the node type then falls back to "mutation" and `file_path` stays empty.
  node.node_type = ZV_TRY(row.optional_text(1)).value_or("mutation");
  node.file_path = ZV_TRY(row.optional_text(2));
  node.thread_id = ZV_TRY(row.text(3));
  node.thread_name = ZV_TRY(row.text(4));
  node.parent_thread_id = ZV_TRY(row.optional_text(5));
  node.agent_run_id = ZV_TRY(row.optional_text(6));
  node.agent_name = ZV_TRY(row.optional_text(7));
  node.objective_id = ZV_TRY(row.text(8));
  node.snapshot_before = ZV_TRY(row.optional_text(9));
  node.snapshot_after = ZV_TRY(row.optional_text(10));
  node.timestamp = ZV_TRY(row.text(11));
  ZV_TRY(row.optional_text(12));  // ended_at fills nothing, but must still be text or NULL
  return node;
}

// Indexes follow the column order of `kEvents` and `kEventsOfThread`. Thread name, agent name,
// objective and file path are not set, since the event row has none of them.
Result<ZevirodevGraphNode> ZevirodevEventRepo::map_event_row(const db::Row& row) {
  ZevirodevGraphNode node;
  node.id = ZV_TRY(row.text(0));
  node.node_type = ZV_TRY(row.text(1));
  // An event may have no thread; the node then carries an empty string, whereas a missing parent
  // stays an empty optional.
  node.thread_id = ZV_TRY(row.optional_text(2)).value_or("");
  node.parent_thread_id = ZV_TRY(row.optional_text(3));
  node.environment_id = ZV_TRY(row.optional_text(4));
  // The event's single `snapshot_id` fills the "after" side, and `snapshot_before` is left unset.
  node.snapshot_after = ZV_TRY(row.optional_text(5));
  node.agent_run_id = ZV_TRY(row.optional_text(6));
  node.metadata = ZV_TRY(row.metadata(7)).value_or(Json());
  node.timestamp = ZV_TRY(row.text(8));
  return node;
}

Result<ZevirodevGraph> ZevirodevEventRepo::get_zevirodev_graph(
    db::Connection conn, const std::optional<std::string>& thread_id,
    std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  // LIMIT counts joined rows, not windows, so a window with three change sets uses up three of
  // them. The inner joins drop windows whose run or thread row is missing.
  static constexpr std::string_view kWindowsOfThread =
      "SELECT mw.id, cs.operation, cs.file_path, ar.thread_id, t.name, t.parent_thread_id, "
      "ar.id, ar.agent_name, t.objective_id, mw.snapshot_before, mw.snapshot_after, "
      "mw.started_at, mw.ended_at FROM mutation_windows mw JOIN agent_runs ar ON "
      "mw.agent_run_id = ar.id JOIN threads t ON ar.thread_id = t.id LEFT JOIN change_sets cs "
      "ON cs.mutation_window_id = mw.id WHERE ar.thread_id = ? ORDER BY mw.started_at DESC "
      "LIMIT ? OFFSET ?";
  static constexpr std::string_view kWindows =
      "SELECT mw.id, cs.operation, cs.file_path, ar.thread_id, t.name, t.parent_thread_id, "
      "ar.id, ar.agent_name, t.objective_id, mw.snapshot_before, mw.snapshot_after, "
      "mw.started_at, mw.ended_at FROM mutation_windows mw JOIN agent_runs ar ON "
      "mw.agent_run_id = ar.id JOIN threads t ON ar.thread_id = t.id LEFT JOIN change_sets cs "
      "ON cs.mutation_window_id = mw.id ORDER BY mw.started_at DESC LIMIT ? OFFSET ?";
  // The thread appears in two placeholders, so the call below binds it twice ahead of the limit
  // and offset.
  static constexpr std::string_view kEventsOfThread =
      "SELECT id, event_type, thread_id, parent_thread_id, environment_id, snapshot_id, "
      "agent_run_id, metadata, created_at FROM zevirodev_events WHERE thread_id = ? OR "
      "parent_thread_id = ? ORDER BY created_at DESC LIMIT ? OFFSET ?";
  static constexpr std::string_view kEvents =
      "SELECT id, event_type, thread_id, parent_thread_id, environment_id, snapshot_id, "
      "agent_run_id, metadata, created_at FROM zevirodev_events ORDER BY created_at DESC "
      "LIMIT ? OFFSET ?";
  // Takes no filter or limit: the graph lists all threads even when its nodes are narrowed to one.
  static constexpr std::string_view kThreads =
      "SELECT id, objective_id, name, parent_thread_id, status FROM threads ORDER BY created_at";

  const std::int64_t lim = limit.value_or(kDefaultGraphLimit);
  const std::int64_t off = offset.value_or(0);

  ZevirodevGraph graph;
  // Both branches use the same reader and differ only in the bound thread id, which has to come
  // before `lim` and `off` to match the placeholders.
  graph.nodes =
      ZV_TRY(thread_id ? db::query_list(conn, kWindowsOfThread, map_mw_row, *thread_id, lim, off)
                       : db::query_list(conn, kWindows, map_mw_row, lim, off));
  std::vector<ZevirodevGraphNode> events =
      ZV_TRY(thread_id ? db::query_list(conn, kEventsOfThread, map_event_row, *thread_id,
                                        *thread_id, lim, off)
                       : db::query_list(conn, kEvents, map_event_row, lim, off));
  // Events must be appended after the windows, because the stable sort below keeps this order for
  // equal timestamps. Their contents are moved, and `events` is not used again.
  graph.nodes.insert(graph.nodes.end(), std::make_move_iterator(events.begin()),
                     std::make_move_iterator(events.end()));

  // Stored texts compared byte by byte, newest first; stable, so window nodes stay ahead of
  // event nodes with the same text.
  std::stable_sort(graph.nodes.begin(), graph.nodes.end(),
                   [](const ZevirodevGraphNode& a, const ZevirodevGraphNode& b) {
                     // The comparison must stay strict: with >= two equal timestamps would each
                     // sort before the other, which breaks the ordering `std::stable_sort`
                     // requires.
                     return a.timestamp > b.timestamp;
                   });
  // The cut comes after the sort, so it drops the oldest nodes of the merged list: with limit 50,
  // 40 window rows and 30 events make 70 nodes, and the last 20 go. A limit of 0 leaves no nodes.
  if (lim >= 0 && graph.nodes.size() > static_cast<std::size_t>(lim)) {
    graph.nodes.resize(static_cast<std::size_t>(lim));
  }

  graph.threads = ZV_TRY(db::query_list(conn, kThreads, map_record_row<ThreadInfo>));
  return graph;
}

Result<std::optional<MutationWindowDetails>> ZevirodevEventRepo::get_mutation_window_details(
    db::Connection conn, std::string_view window_id) {
  std::optional<MutationWindow> window = ZV_TRY(MutationWindowRepo::get(conn, window_id));
  // An unknown id is a success with an empty optional, not an error, and returns before the change
  // sets are queried.
  if (!window) return std::optional<MutationWindowDetails>();
  std::vector<ChangeSet> changes = ZV_TRY(ChangeSetRepo::list_by_window(conn, window_id));

  MutationWindowDetails details;
  // `window` is a local copy that is not needed as a whole afterwards, so its strings are moved.
  // The window's confidence is not carried into the details.
  details.id = std::move(window->id);
  details.execution_id = std::move(window->execution_id);
  details.snapshot_before = std::move(window->snapshot_before);
  details.snapshot_after = std::move(window->snapshot_after);
  details.agent_run_id = std::move(window->agent_run_id);
  details.started_at = format_db_time(window->started_at);
  // A window that is still open has no end time, and `ended_at` then stays unset in the details.
  if (window->ended_at) details.ended_at = format_db_time(*window->ended_at);
  details.changesets.reserve(changes.size());
  for (ChangeSet& change : changes) {
    // Designated initializers must follow the member order of `ChangeSetDetail`. The diff is
    // passed on, but the table's `content_before` and `content_after` are not.
    details.changesets.push_back(ChangeSetDetail{
        .id = std::move(change.id),
        .file_path = std::move(change.file_path),
        .operation = std::move(change.operation),
        .diff = std::move(change.diff),
        .created_at = format_db_time(change.created_at),
    });
  }
  return std::optional<MutationWindowDetails>(std::move(details));
}

}  // namespace zv
