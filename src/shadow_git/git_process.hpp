// Runs the external `git` program with an argument vector (never through a shell), found on the
// search path, with the engine's environment and working directory. Its standard input is the
// given bytes through a pipe, or /dev/null; standard output and error are collected whole.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zv {

struct ProcessOutput {
  int exit_status = -1;  // the exit code, or -1 when killed by a signal
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Why a run failed before git produced an exit status.
struct ProcessFailure {
  enum class Stage { Spawn, WriteInput, Wait };
  Stage stage;
  int os_error;
};

struct ProcessRun {
  std::optional<ProcessOutput> output;  // set when the child ran to its end
  std::optional<ProcessFailure> failure;
};

// `args` excludes the program name "git". With `input` null the child reads /dev/null.
ProcessRun run_git(const std::vector<std::string>& args, const std::string* input);

}  // namespace zv
