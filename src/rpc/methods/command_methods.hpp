// Method group of the command execution and PTY session methods. Placeholder: every operation
// answers "not implemented" until the group's own services land.
#pragma once

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

class CommandMethods {
 public:
  CommandMethods() = default;

  Result<Json> execute(Json params) const;
  Result<Json> pty_write(Json params) const;
  Result<Json> pty_resize(Json params) const;
  Result<Json> pty_signal(Json params) const;
  Result<Json> pty_close(Json params) const;
  Result<Json> list_sessions(Json params) const;
};

}  // namespace zv
