#include "process/pty_fork.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

namespace zv {
namespace {

std::string spawn_error_text(const std::string& program, int err) {
  return fmt::format(
      "Unable to spawn {} because it doesn't exist on the filesystem or is not executable ({})",
      program, IoError::from_errno(err).display());
}

// Everything the child needs, laid out before fork so that the child allocates nothing.
struct ChildArgs {
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  char* argv[2] = {nullptr, nullptr};
  const char* path = nullptr;
  const char* dir = nullptr;
  long max_fd = 1024;
};

// What the child sends up the status pipe when it gives up before its program runs.
enum class ChildStep : int { Chdir, Exec };
struct ChildFailure {
  ChildStep step;
  int err;
};

[[noreturn]] void fail_in_child(int status_fd, ChildStep step) {
  const ChildFailure failure{step, errno};
  ssize_t ignored = ::write(status_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildArgs& args, int status_fd) {
  // Dispositions the engine set (SIGPIPE ignored, above all) survive exec; a shell must start with
  // the defaults and with no signal blocked, or ^C and pipes misbehave in it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // A shell that cannot enter its directory does not start at all: staying where the engine is
  // would run the command somewhere it was not sent.
  if (args.dir != nullptr && ::chdir(args.dir) != 0) fail_in_child(status_fd, ChildStep::Chdir);

  // Every descriptor above 2 (another session's master, the database, pipes the engine inherited)
  // closes at exec; the status pipe too, which tells the parent that exec succeeded.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < args.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  ::execve(args.path, args.argv, args.envp.data());
  fail_in_child(status_fd, ChildStep::Exec);
}

}  // namespace

Result<PtyChild> fork_on_pty(const SpawnPlan& plan, std::uint16_t rows, std::uint16_t cols) {
  ChildArgs args;
  args.env_texts.reserve(plan.environment.size());
  for (const auto& [name, value] : plan.environment) {
    args.env_texts.push_back(fmt::format("{}={}", name, value));
  }
  for (auto& text : args.env_texts) args.envp.push_back(text.data());
  args.envp.push_back(nullptr);
  std::string argv0 = plan.program;
  args.argv[0] = argv0.data();
  args.path = plan.program_path.c_str();
  args.dir = plan.working_dir.empty() ? nullptr : plan.working_dir.c_str();
  if (long open_max = ::sysconf(_SC_OPEN_MAX); open_max > 0) args.max_fd = open_max;

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    return fail(ZevirodevError::Pty(IoError::from_errno(errno).display()));
  }
  UniqueFd status_read(status_pipe[0]);
  UniqueFd status_write(status_pipe[1]);

  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  int master_fd = -1;
  pid_t pid = ::forkpty(&master_fd, nullptr, nullptr, &size);
  if (pid < 0) return fail(ZevirodevError::Pty(IoError::from_errno(errno).display()));
  if (pid == 0) run_child(args, status_write.get());

  UniqueFd master(master_fd);
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  status_write.reset();

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(status_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (failure.step == ChildStep::Chdir) {
      return fail(working_dir_error(plan.program, plan.working_dir, failure.err));
    }
    return fail(ZevirodevError::Pty(spawn_error_text(plan.program, failure.err)));
  }
  return PtyChild{std::move(master), pid};
}

}  // namespace zv
