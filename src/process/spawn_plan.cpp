/*
 * Turns a requested program, directory and extra variables into a finished SpawnPlan. The
 * environment is built first, because both the program search and the choice of a home directory
 * read PATH and HOME from it, so values given by the caller count in both. The program is then
 * resolved to a file, and the working directory comes last. Any failure ends the work with an
 * error and no plan.
 */
#include "process/spawn_plan.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

extern char** environ;

namespace zv {
namespace {

// The user database entry of the effective user: its shell and home directory.
struct PasswdEntry {
  std::string shell;
  std::string home;
};

// Returns empty strings when the user has no entry or the lookup fails, which callers treat as no
// shell and no home.
PasswdEntry current_passwd_entry() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats, for example
  // 1024, then 2048 bytes. The found strings point into this buffer and must be copied out before
  // it is destroyed.
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return {};
  return {found->pw_shell ? found->pw_shell : "", found->pw_dir ? found->pw_dir : ""};
}

// 0 when `path` is an executable regular file, else the errno that explains why not.
int executable_file_error(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Directories usually carry execute permission too, so the access check alone would let them
  // through.
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

bool names_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// fork_on_pty also uses this for a failed chdir in the child, so both failures read the same.
ZevirodevError working_dir_error(const std::string& program, const std::string& dir, int err) {
  return ZevirodevError::Pty(fmt::format("Unable to spawn {} in {} ({})", program, dir,
                                         IoError::from_errno(err).display()));
}

EnvMap current_environment() {
  EnvMap env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c". When a name occurs
    // twice, emplace keeps the first entry.
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

std::string login_shell_or_default() {
  std::string shell = current_passwd_entry().shell;
  if (!shell.empty() && executable_file_error(shell) == 0) return shell;
  return "/bin/sh";
}

EnvMap child_environment(EnvMap base, const std::string& login_shell, const EnvMap& extra) {
  base["SHELL"] = login_shell;
  // Entries in extra replace inherited ones, SHELL included; only TERM is set after them.
  for (const auto& [name, value] : extra) base[name] = value;
  base["TERM"] = "xterm-256color";
  return base;
}

Result<std::string> resolve_program(const std::string& program, const std::string& path_var) {
  if (program.find('/') != std::string::npos) {
    if (int err = executable_file_error(program); err != 0) {
      return fail(ZevirodevError::IoErrno(err));
    }
    return program;
  }
  if (program.empty()) return fail(ZevirodevError::IoErrno(ENOENT));
  // Keeps the first error that is not ENOENT: if /a/sh is not executable and /b/sh is missing, the
  // search reports EACCES, which says more than "not found".
  int first_error = ENOENT;
  std::string_view dirs(path_var);
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current directory: "/a::/b" with sh tries /a/sh, sh and /b/sh. An
    // empty path_var is one such entry.
    std::string candidate = dir.empty() ? program : fmt::format("{}/{}", dir, program);
    int err = executable_file_error(candidate);
    if (err == 0) return candidate;
    if (err != ENOENT && first_error == ENOENT) first_error = err;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(ZevirodevError::IoErrno(first_error));
}

std::string choose_working_dir(const std::string& cwd, const EnvMap& env) {
  if (names_directory(cwd)) return cwd;
  // HOME is not checked for existence here. If it is unset or empty and the user database gives no
  // home, the result is empty.
  if (auto home = env.find("HOME"); home != env.end() && !home->second.empty()) {
    return home->second;
  }
  return current_passwd_entry().home;
}

Result<SpawnPlan> make_spawn_plan(const std::string& program, const std::string& cwd,
                                  const EnvMap& extra_env, MissingWorkingDir missing) {
  bool nul = has_nul(cwd);
  for (const auto& [name, value] : extra_env) nul = nul || has_nul(name) || has_nul(value);
  if (nul) return fail(ZevirodevError::Pty("NUL byte in cwd or environment"));

  SpawnPlan plan;
  plan.program = program;
  plan.environment = child_environment(current_environment(), login_shell_or_default(), extra_env);
  // This PATH already includes extra_env, so a caller's PATH decides where a bare name is looked
  // up.
  auto path_var = plan.environment.find("PATH");
  // Without PATH, the search path that the C library's exec functions fall back on.
  auto resolved =
      resolve_program(program, path_var != plan.environment.end() ? path_var->second
                                                                  : std::string("/bin:/usr/bin"));
  if (!resolved) {
    return fail(ZevirodevError::Pty(fmt::format(
        "Unable to spawn {} because it doesn't exist on the filesystem or is not executable ({})",
        program, resolved.error().io().display())));
  }
  plan.program_path = *resolved;
  if (missing == MissingWorkingDir::UseHome) {
    plan.working_dir = choose_working_dir(cwd, plan.environment);
  } else {
    // An empty working directory would mean "stay where the engine is".
    if (cwd.empty()) return fail(working_dir_error(program, cwd, ENOENT));
    plan.working_dir = cwd;
  }
  return plan;
}

}  // namespace zv
