// Owns every PTY session of the engine, gives each a reader thread, and delivers the events of all
// sessions through one bounded channel. Releasing the manager kills and closes the sessions still
// in it. Reader threads share only the session table and the channel, never the manager.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "pty/pty_config.hpp"
#include "pty/pty_event.hpp"
#include "pty/session_table.hpp"

namespace zv {

struct SpawnResult {
  std::string session_id;
  std::uint32_t pid = 0;
};

struct SessionInfo {
  std::string id;
  std::optional<std::uint32_t> pid;
  std::string shell;
  std::string cwd;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

class PtyManager {
 public:
  PtyManager();
  ~PtyManager();
  PtyManager(const PtyManager&) = delete;
  PtyManager& operator=(const PtyManager&) = delete;

  // The first call returns the live receiving end; every later call an already closed channel.
  std::shared_ptr<PtyEventChannel> take_event_receiver();

  // Starts a shell from `config` (the manager's defaults when absent).
  Result<SpawnResult> spawn(std::optional<PtyConfig> config = std::nullopt);

  VoidResult write(const std::string& session_id, std::string_view bytes);
  VoidResult write_str(const std::string& session_id, const std::string& text) {
    return write(session_id, text);
  }
  VoidResult resize(const std::string& session_id, std::uint16_t cols, std::uint16_t rows);
  // Removes the session and hangs up its shell; its reader goes on delivering output.
  VoidResult close(const std::string& session_id);
  // Kills and closes every session.
  void close_all();
  std::vector<SessionInfo> list_sessions() const;

 private:
  std::shared_ptr<SessionTable> table_;
  std::shared_ptr<PtyEventChannel> event_tx_;
  std::mutex event_rx_mutex_;
  std::shared_ptr<PtyEventChannel> event_rx_;
  PtyConfig config_;
};

}  // namespace zv
