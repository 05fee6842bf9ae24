// Method group of command execution and PTY sessions: execute_command, pty_write, pty_resize,
// pty_signal, pty_close and list_sessions.
#pragma once

#include <memory>

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

class CommandExecutor;
class PtyManager;

class CommandMethods {
 public:
  CommandMethods(std::shared_ptr<CommandExecutor> executor,
                 std::shared_ptr<PtyManager> pty_manager);

  Result<Json> execute(Json params) const;
  Result<Json> pty_write(Json params) const;
  Result<Json> pty_resize(Json params) const;
  Result<Json> pty_signal(Json params) const;
  Result<Json> pty_close(Json params) const;
  // Any params value is ignored.
  Result<Json> list_sessions(Json params) const;

 private:
  std::shared_ptr<CommandExecutor> executor_;
  std::shared_ptr<PtyManager> pty_manager_;
};

}  // namespace zv
