// What a shell started on a pseudo-terminal gets: the program to execute, its environment and its
// working directory, all worked out in the parent before forking, so that the child only has to
// call async-signal-safe functions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "error.hpp"

namespace zv {

using EnvMap = std::map<std::string, std::string>;

struct SpawnPlan {
  std::string program;       // as asked for; becomes argv[0]
  std::string program_path;  // the executable file that will be run
  EnvMap environment;
  std::string working_dir;  // empty: stay where the engine is
};

// What a spawn does when its working directory is not an existing directory.
enum class MissingWorkingDir {
  UseHome,  // start in the home directory instead
  Refuse,   // start nowhere: the spawn fails
};

// Whether `path` names an existing directory, links followed. False for an empty path and for one
// holding a NUL byte, which would name a different (truncated) path.
bool names_directory(const std::string& path);

// The failure of a program that cannot be started in `dir`: "Unable to spawn {program} in {dir}
// ({operating-system error})".
ZevirodevError working_dir_error(const std::string& program, const std::string& dir, int err);

// The engine's own environment as a map (entries without '=' are skipped).
EnvMap current_environment();

// The login shell of the engine's user from the user database when it names an executable file,
// else "/bin/sh".
std::string login_shell_or_default();

// The child's environment: `base`, then SHELL = `login_shell`, then every entry of `extra`, then
// TERM = "xterm-256color" last, so no TERM given by a client reaches the child.
EnvMap child_environment(EnvMap base, const std::string& login_shell, const EnvMap& extra);

// An absolute (or otherwise slashed) program must be an executable regular file; a bare name is
// looked up along `path_var`. Fails with the operating-system error (ENOENT, EACCES, ...).
Result<std::string> resolve_program(const std::string& program, const std::string& path_var);

// `cwd` when it names an existing directory, else HOME of `env`, else the user database's home.
std::string choose_working_dir(const std::string& cwd, const EnvMap& env);

// Builds the whole plan. Fails with Pty: for a NUL byte in the cwd or the environment (a C string
// would silently cut it short), and with "Unable to spawn {program} because ..." when the program
// cannot be run. With Refuse the working directory is `cwd` itself, never the home directory, and
// whether it can be entered is left to the child.
Result<SpawnPlan> make_spawn_plan(const std::string& program, const std::string& cwd,
                                  const EnvMap& extra_env,
                                  MissingWorkingDir missing = MissingWorkingDir::UseHome);

}  // namespace zv
