// The settings from which one PTY session is made.
#pragma once

#include <cstdint>
#include <string>

#include "process/spawn_plan.hpp"

namespace zv {

struct PtyConfig {
  std::string shell;
  std::string cwd;
  EnvMap env;
  std::string term = "xterm-256color";
  std::uint16_t cols = 80;
  std::uint16_t rows = 30;
  // Whether a cwd that is not an existing directory at the spawn means the home directory instead.
  MissingWorkingDir missing_cwd = MissingWorkingDir::UseHome;

  // shell: $SHELL when set and valid UTF-8 (empty counts as set), else "/bin/bash"; cwd: the
  // engine's current directory, "/" when it cannot be read. Both are read at each call.
  static PtyConfig defaults();
};

// $SHELL when it is set and valid UTF-8, else "/bin/bash".
std::string shell_from_environment();

}  // namespace zv
