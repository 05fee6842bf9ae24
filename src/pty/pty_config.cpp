/*
 * Builds the settings a session starts from, taking the shell from the environment and the
 * directory from the running process.
 */
#include "pty/pty_config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "util/utf8.hpp"

namespace zv {

std::string shell_from_environment() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && is_valid_utf8(shell)) return shell;
  return "/bin/bash";
}

PtyConfig PtyConfig::defaults() {
  PtyConfig config;
  config.shell = shell_from_environment();
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      buffer.assign({'/', '\0'});
      break;
    }
    // ERANGE means the path did not fit, so the size doubles, 4096 to 8192, before the retry.
    buffer.resize(buffer.size() * 2);
  }
  config.cwd = buffer.data();
  return config;
}

}  // namespace zv
