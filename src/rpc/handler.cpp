/*
 * Answers JSON-RPC requests by looking the method name up in a fixed table and running the
 * matching operation on one of seven method groups. handle() checks the protocol version, finds
 * the entry and calls it through a guard that turns standard exceptions into errors. Each entry
 * points to an instance of one function template, which works out the group from the operation's
 * type and asks the handler for it. Five groups come with the constructor, while the trace and
 * snapshot groups are added afterwards; a group that is null is answered with an error.
 */
#include "rpc/handler.hpp"

#include <array>
#include <exception>

namespace zv {

// Each group type has a specialization that returns its own member, so invoke() can choose the
// group from a type alone. They stand ahead of the table because a specialization has to be
// declared before the use that would otherwise instantiate the template. The pointer is borrowed:
// the handler keeps its share of the ownership, and null means that the group is not installed.
template <>
const FsMethods* RpcHandler::group<FsMethods>() const {
  return fs_methods_.get();
}
template <>
const CommandMethods* RpcHandler::group<CommandMethods>() const {
  return command_methods_.get();
}
template <>
const QueueMethods* RpcHandler::group<QueueMethods>() const {
  return queue_methods_.get();
}
template <>
const TimelineMethods* RpcHandler::group<TimelineMethods>() const {
  return timeline_methods_.get();
}
template <>
const ZevirodevMethods* RpcHandler::group<ZevirodevMethods>() const {
  return zevirodev_methods_.get();
}
template <>
const SnapshotMethods* RpcHandler::group<SnapshotMethods>() const {
  return snapshot_methods_.get();
}
template <>
const TraceMethods* RpcHandler::group<TraceMethods>() const {
  return trace_methods_.get();
}

namespace {

// Has no general definition, so a table entry whose operation does not have the exact shape below,
// a const member taking and returning Json, is refused at compile time.
template <class>
struct OperationOf;
// Matching the type of &FsMethods::read, for example, deduces Group as FsMethods.
template <class Group>
struct OperationOf<Result<Json> (Group::*)(Json) const> {
  using group = Group;
};

// The text of the error for a group that is not installed.
template <class Group>
constexpr const char* kMissingGroupText = "Method group not configured";
// Without its group, "createSnapshot" is answered with this text, while "fs_read" would get the
// general one.
template <>
constexpr const char* kMissingGroupText<SnapshotMethods> = "Snapshot methods not configured";
template <>
constexpr const char* kMissingGroupText<TraceMethods> = "Trace methods not configured";

// Every instance has the same signature, whichever class its operation belongs to, which is what
// lets one table hold them all.
template <auto Operation>
Result<Json> invoke(const RpcHandler& handler, Json params) {
  using Group = typename OperationOf<decltype(Operation)>::group;
  const Group* group = handler.group<Group>();
  // The name is known at this point, so the failure is reported as an invalid operation and not as
  // an unknown method.
  if (group == nullptr) return fail(ZevirodevError::InvalidOperation(kMissingGroupText<Group>));
  return (group->*Operation)(std::move(params));
}

// Names are matched byte for byte. "fs_delete" is FsMethods::remove (`delete` is a C++ keyword).
constexpr std::array<MethodEntry, 54> kMethods = {{
    {"fs_read", "FsMethods", &invoke<&FsMethods::read>},
    {"fs_write", "FsMethods", &invoke<&FsMethods::write>},
    {"fs_apply_patch", "FsMethods", &invoke<&FsMethods::apply_patch>},
    {"fs_mkdir", "FsMethods", &invoke<&FsMethods::mkdir>},
    {"fs_delete", "FsMethods", &invoke<&FsMethods::remove>},
    {"fs_exists", "FsMethods", &invoke<&FsMethods::exists>},
    {"fs_list_dir", "FsMethods", &invoke<&FsMethods::list_dir>},
    {"execute_command", "CommandMethods", &invoke<&CommandMethods::execute>},
    {"pty_write", "CommandMethods", &invoke<&CommandMethods::pty_write>},
    {"pty_resize", "CommandMethods", &invoke<&CommandMethods::pty_resize>},
    {"pty_signal", "CommandMethods", &invoke<&CommandMethods::pty_signal>},
    {"pty_close", "CommandMethods", &invoke<&CommandMethods::pty_close>},
    {"list_sessions", "CommandMethods", &invoke<&CommandMethods::list_sessions>},
    {"get_queue_status", "QueueMethods", &invoke<&QueueMethods::get_status>},
    {"cancel_task", "QueueMethods", &invoke<&QueueMethods::cancel_task>},
    {"force_release_window", "QueueMethods", &invoke<&QueueMethods::force_release>},
    {"get_snapshot", "TimelineMethods", &invoke<&TimelineMethods::get_snapshot>},
    {"get_timeline", "TimelineMethods", &invoke<&TimelineMethods::get_timeline>},
    {"diff_snapshots", "TimelineMethods", &invoke<&TimelineMethods::diff_snapshots>},
    {"restore_snapshot", "TimelineMethods", &invoke<&TimelineMethods::restore_snapshot>},
    {"get_file_at_snapshot", "TimelineMethods", &invoke<&TimelineMethods::get_file_at_snapshot>},
    {"create_objective", "ZevirodevMethods", &invoke<&ZevirodevMethods::create_objective>},
    {"get_objective", "ZevirodevMethods", &invoke<&ZevirodevMethods::get_objective>},
    {"list_objectives", "ZevirodevMethods", &invoke<&ZevirodevMethods::list_objectives>},
    {"create_thread", "ZevirodevMethods", &invoke<&ZevirodevMethods::create_thread>},
    {"list_threads", "ZevirodevMethods", &invoke<&ZevirodevMethods::list_threads>},
    {"create_agent_run", "ZevirodevMethods", &invoke<&ZevirodevMethods::create_agent_run>},
    {"complete_agent_run", "ZevirodevMethods", &invoke<&ZevirodevMethods::complete_agent_run>},
    {"list_agent_runs", "ZevirodevMethods", &invoke<&ZevirodevMethods::list_agent_runs>},
    {"record_zevirodev_event", "ZevirodevMethods",
     &invoke<&ZevirodevMethods::record_zevirodev_event>},
    {"list_zevirodev_events", "ZevirodevMethods",
     &invoke<&ZevirodevMethods::list_zevirodev_events>},
    {"get_zevirodev_graph", "ZevirodevMethods", &invoke<&ZevirodevMethods::get_zevirodev_graph>},
    {"get_mutation_window_details", "ZevirodevMethods",
     &invoke<&ZevirodevMethods::get_mutation_window_details>},
    {"createSnapshot", "SnapshotMethods", &invoke<&SnapshotMethods::create_snapshot>},
    {"deleteSnapshot", "SnapshotMethods", &invoke<&SnapshotMethods::delete_snapshot>},
    {"pruneSnapshots", "SnapshotMethods", &invoke<&SnapshotMethods::prune_snapshots>},
    {"checkoutSnapshot", "SnapshotMethods", &invoke<&SnapshotMethods::checkout_snapshot>},
    {"mergeSnapshot", "SnapshotMethods", &invoke<&SnapshotMethods::merge_snapshot>},
    {"checkSnapshotConflicts", "SnapshotMethods",
     &invoke<&SnapshotMethods::check_snapshot_conflicts>},
    {"browseSnapshot", "SnapshotMethods", &invoke<&SnapshotMethods::browse_snapshot>},
    {"checkSnapshotRecovery", "SnapshotMethods",
     &invoke<&SnapshotMethods::check_snapshot_recovery>},
    {"addCommit", "SnapshotMethods", &invoke<&SnapshotMethods::add_commit>},
    {"exportSnapshotBundle", "SnapshotMethods", &invoke<&SnapshotMethods::export_snapshot_bundle>},
    {"addSnapshotBundle", "SnapshotMethods", &invoke<&SnapshotMethods::add_snapshot_bundle>},
    {"exportUnifiedBundle", "SnapshotMethods", &invoke<&SnapshotMethods::export_unified_bundle>},
    {"importUnifiedBundle", "SnapshotMethods", &invoke<&SnapshotMethods::import_unified_bundle>},
    {"createSnapshotArchive", "SnapshotMethods",
     &invoke<&SnapshotMethods::create_snapshot_archive>},
    {"importSnapshotArchive", "SnapshotMethods",
     &invoke<&SnapshotMethods::import_snapshot_archive>},
    {"ingest_remote_execution_trace", "TraceMethods", &invoke<&TraceMethods::ingest_trace>},
    {"get_file_trace", "TraceMethods", &invoke<&TraceMethods::get_file_trace>},
    {"get_thread_trace", "TraceMethods", &invoke<&TraceMethods::get_thread_trace>},
    {"get_recent_traces", "TraceMethods", &invoke<&TraceMethods::get_recent_traces>},
    {"get_execution_trace", "TraceMethods", &invoke<&TraceMethods::get_execution_trace>},
    {"get_pending_ingestions", "TraceMethods", &invoke<&TraceMethods::get_pending_ingestions>},
}};

// Scans the table in order and returns the first match, so of two entries with one name the later
// would never be reached. The pointer refers to the static table and needs no release; null means
// that the name is unknown.
const MethodEntry* find_method(std::string_view name) {
  for (const auto& entry : kMethods) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// An exception that escapes an operation (running out of memory included) must not end the
// engine and lose the response: it is answered as that request's error.
Result<Json> call_guarded(const MethodEntry& entry, const RpcHandler& handler, Json params) {
  try {
    return entry.invoke(handler, std::move(params));
  } catch (const std::exception& e) {
    // The params were moved into the call and may be gone, so the error is built from the
    // exception alone.
    return fail(error_of_exception(e));
  }
}

// A JSON null becomes an empty optional. Other values are kept as they are, so an id of 0 or an
// empty string still goes back with the response.
std::optional<Json> id_of(Json id) {
  if (id.is_null()) return std::nullopt;
  return std::optional<Json>(std::move(id));
}

}  // namespace

// Shares ownership of the groups, so they live at least as long as the handler. The trace and
// snapshot groups are not taken here, and their methods answer with an error until the functions
// below install them.
RpcHandler::RpcHandler(std::shared_ptr<const FsMethods> fs_methods,
                       std::shared_ptr<const CommandMethods> command_methods,
                       std::shared_ptr<const QueueMethods> queue_methods,
                       std::shared_ptr<const TimelineMethods> timeline_methods,
                       std::shared_ptr<const ZevirodevMethods> zevirodev_methods)
    : fs_methods_(std::move(fs_methods)),
      command_methods_(std::move(command_methods)),
      queue_methods_(std::move(queue_methods)),
      timeline_methods_(std::move(timeline_methods)),
      zevirodev_methods_(std::move(zevirodev_methods)) {}

// Takes the handler by value and returns it with the group set, so the caller has to go on with
// the result. The result can be passed on to with_snapshot_methods() to install both groups, in
// either order.
RpcHandler RpcHandler::with_trace_methods(RpcHandler handler,
                                          std::shared_ptr<const TraceMethods> trace_methods) {
  handler.trace_methods_ = std::move(trace_methods);
  return handler;
}

RpcHandler RpcHandler::with_snapshot_methods(
    RpcHandler handler, std::shared_ptr<const SnapshotMethods> snapshot_methods) {
  // Replaces the group held before; a null pointer makes the snapshot methods answer as not
  // configured.
  handler.snapshot_methods_ = std::move(snapshot_methods);
  return handler;
}

// A view of the static table, so nothing is copied and the span stays valid while the program
// runs.
std::span<const MethodEntry> RpcHandler::method_table() { return kMethods; }

JsonRpcResponse RpcHandler::handle(JsonRpcRequest request) const {
  // Taken out first, because each response below carries it, the errors included.
  std::optional<Json> id = id_of(std::move(request.id));
  // Checked before the name, so a request with both a wrong version and an unknown method gets
  // -32600, not -32601.
  if (request.jsonrpc != "2.0") {
    return JsonRpcResponse::error_response(std::move(id), -32600,
                                           "Invalid Request: jsonrpc must be '2.0'");
  }
  const MethodEntry* entry = find_method(request.method);
  if (entry == nullptr) {
    return JsonRpcResponse::from_error(
        std::move(id), ZevirodevError::Rpc(-32601, "Method not found: " + request.method));
  }
  // The params are moved only after both checks have passed, and the request is not used again
  // afterwards.
  Result<Json> outcome = call_guarded(*entry, *this, std::move(request.params));
  // An error returned by the operation and an exception caught by the guard arrive here in the
  // same form, so both take this one path.
  if (!outcome) return JsonRpcResponse::from_error(std::move(id), outcome.error());
  return JsonRpcResponse::success(std::move(id), std::move(*outcome));
}

}  // namespace zv
