// Runs the external `git` program with an argument vector (never through a shell), found on the
// search path, with the engine's environment and working directory unless the options say
// otherwise. Its standard input is the given bytes through a pipe, or /dev/null; standard output
// and error are collected whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

struct GitRunOptions {
  // Variables set (or replaced) in the child's copy of the engine's environment; the engine's
  // own environment is never changed, since shells and other children inherit it.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working directory; the engine's own when absent.
  std::optional<std::filesystem::path> cwd;
};

// Options for git runs on the shadow repository: only the repository's own configuration is
// read, never the user's global or system files.
GitRunOptions shadow_git_options();

// Printed output read as text: lossy UTF-8 with white space removed at both ends (how the ids
// git prints are taken).
std::string trimmed_output_text(std::string_view bytes);

// `args` excludes the program name "git". With `input` null the child reads /dev/null.
ProcessRun run_git(const std::vector<std::string>& args, const std::string* input,
                   const GitRunOptions& options = {});

}  // namespace zv
