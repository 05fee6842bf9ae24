/*
 * Runs the git program as a child process and gathers what it prints. A run opens its pipes,
 * spawns git with them as its standard streams, closes the child's ends, then feeds input and
 * drains both outputs in one poll loop before reaping the child. Failures come back with the stage
 * at which they happened, while a git that ran and exited non-zero still counts as a completed
 * run.
 */
#include "shadow_git/git_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "util/utf8.hpp"

extern char** environ;

namespace zv {
namespace {

// Closes a file descriptor on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Storing through this pointer closes nothing, so it is meant for an Fd that holds no descriptor
  // yet.
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
  int open() {
    int fds[2];
    // Close-on-exec keeps the child from inheriting its own copy of the input's write end, with
    // which it would never see end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    *read.out() = fds[0];
    *write.out() = fds[1];
    return 0;
  }
};

// A write to a pipe whose reader has gone must fail with EPIPE, not kill the engine.
void ignore_sigpipe() {
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child gets SIGPIPE back at its default, as if started from a shell.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

ProcessRun failed(ProcessFailure::Stage stage, int err) {
  return ProcessRun{std::nullopt, ProcessFailure{stage, err}};
}

// The engine's environment with `changes` applied, as NAME=VALUE texts.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& changes) {
  // Inherited entries whose names appear in `changes` are left out and the new ones appended, so
  // with A=1 inherited and A changed to 2 the child sees only A=2.
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : changes) replaced = replaced || n == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [n, v] : changes) out.push_back(n + "=" + v);
  return out;
}

}  // namespace

// Decodes before trimming, and trims ASCII white space only: " a b\n" gives "a b", and all-blank
// text gives an empty string.
std::string trimmed_output_text(std::string_view bytes) {
  std::string s = lossy_utf8(bytes);
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t b = 0;
  while (b < s.size() && is_space(s[b])) ++b;
  std::size_t e = s.size();
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

GitRunOptions shadow_git_options() {
  return GitRunOptions{{{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}}, {}};
}

ProcessRun run_git(const std::vector<std::string>& args, const std::string* input,
                   const GitRunOptions& options) {
  ignore_sigpipe();
  Pipe in, out, err;
  if (int e = out.open()) return failed(ProcessFailure::Stage::Spawn, e);
  if (int e = err.open()) return failed(ProcessFailure::Stage::Spawn, e);
  Fd devnull;
  if (input != nullptr) {
    if (int e = in.open()) return failed(ProcessFailure::Stage::Spawn, e);
  } else {
    *devnull.out() = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull.get() < 0) return failed(ProcessFailure::Stage::Spawn, errno);
  }

  SpawnSetup setup;
  // The duplicates made on 0, 1 and 2 do not carry close-on-exec, so they alone survive into git.
  posix_spawn_file_actions_adddup2(&setup.actions, input ? in.read.get() : devnull.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.emplace_back("git");
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  // Pointers are taken only after `argv_store` is complete, since a later reallocation would leave
  // them dangling.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (!options.env.empty()) {
    env_store = child_environment(options.env);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // The error is the return value here, not errno. An empty `envp` means the engine's environment
  // is passed unchanged.
  int rc = posix_spawnp(&pid, "git", &setup.actions, &setup.attr, argv.data(),
                        envp.empty() ? environ : envp.data());
  if (rc != 0) return failed(ProcessFailure::Stage::Spawn, rc);

  // While the engine held these write ends itself, reading the outputs would never reach end of
  // file and the loop below would not finish.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  devnull.reset();

  ProcessOutput result;
  std::size_t written = 0;
  int write_error = 0;
  // Empty input is closed at once, because the loop closes the pipe only after a write that took
  // bytes.
  if (input != nullptr && input->empty()) in.write.reset();
  // A blocking write larger than the pipe's room would wait on git while nobody drained its
  // outputs.
  if (in.write.get() >= 0) ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);

  // Feed stdin and drain both outputs together so no pipe can fill up and stall the child.
  while (out.read.get() >= 0 || err.read.get() >= 0 || in.write.get() >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in.write.get() >= 0) fds[n++] = {in.write.get(), POLLOUT, 0};
    if (out.read.get() >= 0) fds[n++] = {out.read.get(), POLLIN, 0};
    if (err.read.get() >= 0) fds[n++] = {err.read.get(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Hang-ups and errors also land here, and the read or write below turns them into a close.
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == in.write.get()) {
        ssize_t w = ::write(fd, input->data() + written, input->size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          if (written == input->size()) in.write.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          // Remembered rather than returned, so that the outputs are still drained and the child
          // is still reaped.
          write_error = errno;
          in.write.reset();
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == out.read.get() ? result.stdout_bytes : result.stderr_bytes).append(buf, r);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        (fd == out.read.get() ? out.read : err.read).reset();
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failed(ProcessFailure::Stage::Wait, errno);
  }
  // A failed write outranks the exit status, and the collected output is dropped with it.
  if (write_error != 0) return failed(ProcessFailure::Stage::WriteInput, write_error);
  // A child ended by a signal has no exit code and is reported as -1.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ProcessRun{std::move(result), std::nullopt};
}

}  // namespace zv
