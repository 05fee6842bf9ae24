// The engine configuration: built once at start-up from the command line, read-only afterwards.
// Every service takes its settings from here; nothing is read from a configuration file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "error.hpp"
#include "util/data_directory.hpp"

namespace zv {

struct Config {
  std::filesystem::path workspace;
  std::filesystem::path data_dir;
  // Whether data_dir was named with --data-dir rather than left at the workspace's .ostrel.
  bool data_dir_named = false;
  std::string shell;
  std::string log_level;
  std::string environment_id;
  std::uint64_t max_slot_ms = 5000;
  std::uint64_t grace_period_ms = 1000;
  std::uint64_t quiet_period_ms = 750;
  std::uint16_t pty_cols = 80;
  std::uint16_t pty_rows = 30;
  bool remote = false;
  // The e-mail of the committer of thread commits; fixed, no option sets it.
  std::string committer_email = "ostrel-narrative@localhost";

  // Workspace = the current directory ("." when unreadable), data_dir = workspace/.ostrel,
  // shell = $SHELL ("/bin/bash" when unset or not UTF-8), a fresh environment id.
  static Config defaults();
  // The defaults with `workspace` replaced and data_dir = workspace/.ostrel.
  static Config with_workspace(std::filesystem::path workspace);

  // Creates data_dir (mode 0700 when it is made here) and checks it by the data directory's
  // rules (util/data_directory.hpp), then shadow/, then archives/ in the folder checked (mode
  // 0777 before the umask, taken only as real folders); the first failure is returned and the
  // remaining directories are not attempted. The data directory as checked: its entries are
  // reached through it (DataDirectory::path_of), never by data_dir again.
  Result<DataDirectory> ensure_directories() const;
};

namespace config {
// "env-" and the first eight hex digits of a random v4 UUID.
std::string default_environment_id();
}  // namespace config

}  // namespace zv
