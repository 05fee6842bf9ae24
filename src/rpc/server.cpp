#include "rpc/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "logging.hpp"
#include "util/utf8.hpp"

namespace zv {

namespace {

constexpr std::size_t kReadBufferSize = 8192;
// A line at least this long is moved out of the read buffer and freed once its request is read;
// shorter ones are answered in place.
constexpr std::size_t kHeldLineBytes = 64 * 1024;
constexpr std::string_view kLogTarget = "ostrel_zevirodev";

// Decodes one code point of valid UTF-8 at `i` and advances past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    i += 1;
    return lead;
  }
  if (lead < 0xE0) {
    char32_t cp = ((lead & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    i += 2;
    return cp;
  }
  if (lead < 0xF0) {
    char32_t cp = ((lead & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    i += 3;
    return cp;
  }
  char32_t cp = ((lead & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
                (byte(i + 3) & 0x3F);
  i += 4;
  return cp;
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

void notification_writer(std::shared_ptr<NotificationChannel> channel, int fd, StdoutLock* lock) {
  while (auto notification = channel->receive()) {
    write_message_line(fd, *lock, notification->to_line());
  }
}

}  // namespace

bool is_blank_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_unicode_space(next_code_point(line, i))) return false;
  }
  return true;
}

RpcServer::RpcServer(std::shared_ptr<const RpcHandler> handler)
    : handler_(std::move(handler)),
      notification_tx_(std::make_shared<NotificationChannel>(kNotificationCapacity)),
      notification_rx_(notification_tx_) {}

void RpcServer::write_response(int fd, StdoutLock& lock, const JsonRpcResponse& response) {
  write_message_line(fd, lock, response.to_line());
}

JsonRpcResponse RpcServer::respond_to_line(std::string_view line) const {
  return respond(read_request_line(line));
}

JsonRpcResponse RpcServer::respond(std::expected<JsonRpcRequest, JsonError> request) const {
  if (!request) {
    return JsonRpcResponse::error_response(std::nullopt, -32700,
                                           "Parse error: " + request.error().display());
  }
  return handler_->handle(std::move(*request));
}

VoidResult RpcServer::run(int input_fd, int output_fd) {
  if (!notification_rx_) {
    return fail(ZevirodevError::InvalidOperation("Server already running"));
  }
  std::shared_ptr<NotificationChannel> receiver = std::move(*notification_rx_);
  notification_rx_.reset();

  StdoutLock stdout_lock;
  std::thread writer(notification_writer, receiver, output_fd, &stdout_lock);
  logging::write_stderr_line("Ostrel Zevirodev Engine ready");

  // Bytes read but not yet consumed live in `pending` from `start` on; only bytes that arrived
  // since the last search are searched for a line end, so a long line costs linear time.
  std::string pending;
  std::size_t start = 0;
  std::size_t searched = 0;
  char buffer[kReadBufferSize];
  bool at_end = false;

  // Answers one line; false when the loop must stop. `held`, when given, owns the line's bytes:
  // they are freed once the request is read from them, before it is handled, so that a long
  // line (a large `content`) is not kept beside what was read from it while the request runs.
  auto serve_line = [&](std::string_view line, std::string* held) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that is not UTF-8 (a cut character, a file name in another encoding) is answered
    // like any other line that holds no request; the next one is read as usual.
    if (!is_valid_utf8(line)) {
      logging::warn(kLogTarget, "A request line is not valid UTF-8; answered with a parse error");
    } else if (is_blank_line(line)) {
      return true;
    }
    auto request = read_request_line(line);
    if (held != nullptr) std::string().swap(*held);
    write_response(output_fd, stdout_lock, respond(std::move(request)));
    return true;
  };
  // Serves the line pending[start, end) and moves `start` past it and its line feed. A long line
  // is first taken out of `pending`, which keeps only the bytes after it (all from the last
  // read, so fewer than one buffer).
  auto serve_pending = [&](std::size_t end) {
    const std::size_t next = std::min(end + 1, pending.size());
    if (end - start < kHeldLineBytes) {
      const bool more = serve_line(std::string_view(pending).substr(start, end - start), nullptr);
      start = searched = next;
      return more;
    }
    std::string rest = pending.substr(next);
    pending.resize(end);
    pending.erase(0, start);
    std::string line = std::move(pending);
    pending = std::move(rest);
    start = searched = 0;
    return serve_line(line, &line);
  };

  bool keep_going = true;
  while (keep_going && !at_end) {
    ssize_t n = ::read(input_fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      logging::write_stderr_line("Error reading stdin: " + IoError::from_errno(errno).display());
      break;
    }
    if (n == 0) {
      at_end = true;
    } else {
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    while (keep_going) {
      const std::size_t newline = pending.find('\n', searched);
      if (newline == std::string::npos) {
        searched = pending.size();
        break;
      }
      keep_going = serve_pending(newline);
    }
    if (keep_going && at_end && start < pending.size()) keep_going = serve_pending(pending.size());
    // Drop consumed bytes once they dominate, so the buffer does not grow with the input.
    if (start > 0 && start * 2 >= pending.size()) {
      pending.erase(0, start);
      searched -= start;
      start = 0;
    }
  }

  // Stop the notification writer at once: what is still queued is dropped, and every sender
  // (the PTY event forwarder) fails from now on instead of blocking.
  receiver->close(/*drop_pending=*/true);
  writer.join();
  return {};
}

}  // namespace zv
