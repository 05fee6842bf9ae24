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

  // Where the data directory's entries are by the path given; once the start has checked the
  // data directory, the engine reaches them by its real path instead (DataDirectory::path_of).
  std::filesystem::path sqlite_path() const { return data_dir / kDatabaseFile; }
  std::filesystem::path shadow_path() const { return data_dir / kShadowFolder; }
  std::filesystem::path shadow_git_path() const { return shadow_path(); }
  std::filesystem::path archives_path() const { return data_dir / kArchivesFolder; }
  // What snapshots remember of the workspace's files, kept from one engine to the next.
  std::filesystem::path stat_cache_path() const { return data_dir / kStatCacheFile; }

  // Creates data_dir (mode 0700 when it is made here) and checks it by the data directory's
  // rules (util/data_directory.hpp), then shadow/, then archives/ in the folder checked (mode
  // 0777 before the umask, taken only as real folders); the first failure is returned and the
  // remaining directories are not attempted. The data directory as checked.
  Result<DataDirectory> ensure_directories() const;
};

namespace config {
// "env-" and the first eight hex digits of a random v4 UUID.
std::string default_environment_id();
}  // namespace config

}  // namespace zv
