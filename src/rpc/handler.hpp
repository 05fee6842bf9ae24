// The method dispatcher: checks the protocol version, finds the method among the 54 names of one
// table, calls that one operation of its method group with the params moved whole, and wraps the
// result or the error into the one response of the request.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "json/request_reader.hpp"
#include "rpc/messages.hpp"
#include "rpc/methods/command_methods.hpp"
#include "rpc/methods/fs_methods.hpp"
#include "rpc/methods/queue_methods.hpp"
#include "rpc/methods/snapshot_methods.hpp"
#include "rpc/methods/timeline_methods.hpp"
#include "rpc/methods/trace_methods.hpp"
#include "rpc/methods/zevirodev_methods.hpp"

namespace zv {

class RpcHandler;

// One row of the method table: the exact name and the call of its group's operation.
struct MethodEntry {
  std::string_view name;
  std::string_view group;  // the group's class name
  Result<Json> (*invoke)(const RpcHandler& handler, Json params);
};

class RpcHandler {
 public:
  RpcHandler(std::shared_ptr<const FsMethods> fs_methods,
             std::shared_ptr<const CommandMethods> command_methods,
             std::shared_ptr<const QueueMethods> queue_methods,
             std::shared_ptr<const TimelineMethods> timeline_methods,
             std::shared_ptr<const ZevirodevMethods> zevirodev_methods);

  // Install an optional group (a group installed before is released).
  static RpcHandler with_trace_methods(RpcHandler handler,
                                       std::shared_ptr<const TraceMethods> trace_methods);
  static RpcHandler with_snapshot_methods(RpcHandler handler,
                                          std::shared_ptr<const SnapshotMethods> snapshot_methods);

  // Never fails: every request yields exactly one response, carrying the request's id.
  JsonRpcResponse handle(JsonRpcRequest request) const;

  // The 54 rows, in table order.
  static std::span<const MethodEntry> method_table();

  // The group an operation belongs to (null for an optional group not installed).
  template <class Group>
  const Group* group() const;

 private:
  std::shared_ptr<const FsMethods> fs_methods_;
  std::shared_ptr<const CommandMethods> command_methods_;
  std::shared_ptr<const QueueMethods> queue_methods_;
  std::shared_ptr<const TimelineMethods> timeline_methods_;
  std::shared_ptr<const ZevirodevMethods> zevirodev_methods_;
  std::shared_ptr<const SnapshotMethods> snapshot_methods_;
  std::shared_ptr<const TraceMethods> trace_methods_;
};

template <>
const FsMethods* RpcHandler::group<FsMethods>() const;
template <>
const CommandMethods* RpcHandler::group<CommandMethods>() const;
template <>
const QueueMethods* RpcHandler::group<QueueMethods>() const;
template <>
const TimelineMethods* RpcHandler::group<TimelineMethods>() const;
template <>
const ZevirodevMethods* RpcHandler::group<ZevirodevMethods>() const;
template <>
const SnapshotMethods* RpcHandler::group<SnapshotMethods>() const;
template <>
const TraceMethods* RpcHandler::group<TraceMethods>() const;

}  // namespace zv
