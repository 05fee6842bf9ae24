// The JSON-RPC transport: requests read line by line from standard input and answered one at a
// time, and a notification writer that drains the bounded notification channel onto the same
// standard output. Diagnostics go to standard error; standard output carries protocol lines only.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "json/request_reader.hpp"
#include "rpc/handler.hpp"
#include "rpc/messages.hpp"
#include "rpc/stdout_lock.hpp"
#include "util/bounded_channel.hpp"

namespace zv {

using NotificationChannel = BoundedChannel<JsonRpcNotification>;
inline constexpr std::size_t kNotificationCapacity = 1000;

class RpcServer {
 public:
  explicit RpcServer(std::shared_ptr<const RpcHandler> handler);

  // Serves `input_fd` until it ends (or a read fails), answering on
  // `output_fd`. Fails with InvalidOperation "Server already running" on a second call.
  VoidResult run(int input_fd = 0, int output_fd = 1);

  // A sender of the notification channel.
  std::shared_ptr<NotificationChannel> notification_sender() const { return notification_tx_; }

  // One response as a message line.
  static void write_response(int fd, StdoutLock& lock, const JsonRpcResponse& response);

  // The response a line gets: a parse error (id null) or the dispatcher's answer.
  JsonRpcResponse respond_to_line(std::string_view line) const;

 private:
  // The response to a request read from a line, or to the failure to read one.
  JsonRpcResponse respond(std::expected<JsonRpcRequest, JsonError> request) const;

  std::shared_ptr<const RpcHandler> handler_;
  std::shared_ptr<NotificationChannel> notification_tx_;
  std::optional<std::shared_ptr<NotificationChannel>> notification_rx_;
};

// True when the line holds nothing but (Unicode) white space; the line must be valid UTF-8.
bool is_blank_line(std::string_view line);

}  // namespace zv
