// The command line: the eleven options, the hand-written parser, and the help, version and error
// texts with their exit statuses (0 for help and version, 2 for any error).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config.hpp"
#include "error.hpp"

namespace zv {

inline constexpr const char* kCommandName = "ostrel-narrative";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kAboutText =
    "Flight Recorder for AI-driven IDEs - snapshot-versioned workspace changes with narrative "
    "tracking";

struct Args {
  std::filesystem::path workspace = ".";
  std::optional<std::filesystem::path> data_dir;
  std::uint64_t max_slot_ms = 5000;
  std::uint64_t grace_period_ms = 1000;
  std::uint64_t quiet_period_ms = 750;
  std::uint16_t pty_cols = 80;
  std::uint16_t pty_rows = 30;
  std::optional<std::string> shell;
  std::string log_level = "info";
  std::string environment_id;
  bool remote = false;

  // Parses the process arguments; on help, version or an error it prints and exits.
  static Args parse(int argc, char** argv);

  bool operator==(const Args&) const = default;
};

// Parsing stopped without Args: what to print where, and the exit status.
struct CliExit {
  int status = 0;
  std::string out;  // for stdout
  std::string err;  // for stderr
};

using CliOutcome = std::variant<Args, CliExit>;

// Parses `argv` (argv[0] = the program path); never exits.
CliOutcome parse_args(const std::vector<std::string>& argv);

// The help text for the program name shown in the usage line.
std::string help_text(std::string_view program);

// An absolute workspace unchanged, a relative one joined textually to the current directory
// (so "." becomes "<cwd>/."); an unreadable current directory is an Io error.
Result<std::filesystem::path> resolve_workspace(const std::filesystem::path& workspace);

// The configuration for the resolved workspace with the command line applied to it.
Config config_from_args(const Args& args, const std::filesystem::path& resolved_workspace);

}  // namespace zv
