/*
 * Runs a shell on a pseudo-terminal and moves bytes through its master descriptor. A successful
 * start() fills the master and the child handle; before that, and again after close(),
 * take_reader(), write() and resize() fail with the same error. A reader owns its own descriptor,
 * so it can go on reading after the session has closed.
 */
#include "pty/pty_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "process/pty_fork.hpp"

namespace zv {
namespace {

ZevirodevError not_started() { return ZevirodevError::Pty("PTY not started"); }

ZevirodevError os_error(int err) { return ZevirodevError::Pty(IoError::from_errno(err).display()); }

}  // namespace

Result<std::size_t> PtyReader::read(std::span<char> buffer) {
  while (true) {
    ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EIO) return 0;
    return fail(last_io_error());
  }
}

PtySession::PtySession(std::string id, std::string shell, std::string cwd, std::uint16_t cols,
                       std::uint16_t rows, MissingWorkingDir missing_cwd)
    : id_(std::move(id)),
      shell_(std::move(shell)),
      cwd_(std::move(cwd)),
      missing_cwd_(missing_cwd),
      cols_(cols),
      rows_(rows) {}

Result<std::uint32_t> PtySession::start(EnvMap env) {
  SpawnPlan plan = ZV_TRY(make_spawn_plan(shell_, cwd_, env, missing_cwd_));
  // The rows go before the columns here, the reverse of the constructor's order.
  PtyChild child = ZV_TRY(fork_on_pty(plan, rows_, cols_));
  pid_ = static_cast<std::uint32_t>(child.pid);
  master_ = std::move(child.master);
  child_ = std::make_shared<ChildProcess>(child.pid);
  return *pid_;
}

Result<PtyReader> PtySession::take_reader() {
  if (!master_) return fail(not_started());
  // Close-on-exec is set in the same call, so a child forked meanwhile by another thread cannot
  // carry the duplicate through its exec.
  int fd = ::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno));
  return PtyReader(UniqueFd(fd));
}

VoidResult PtySession::write(std::string_view bytes) {
  if (!master_) return fail(not_started());
  while (!bytes.empty()) {
    ssize_t put = ::write(master_.get(), bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // One call may take only part of the input: if 3 of 10 bytes went out, the next pass sends the
    // other 7.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

VoidResult PtySession::resize(std::uint16_t cols, std::uint16_t rows) {
  if (!master_) return fail(not_started());
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master_.get(), TIOCSWINSZ, &size) != 0) return fail(os_error(errno));
  // Stored only once the terminal has accepted the size, so a failed call leaves the old values
  // listed.
  cols_ = cols;
  rows_ = rows;
  return {};
}

void PtySession::hang_up() {
  if (child_) (void)child_->send_signal(SIGHUP);
}

void PtySession::close() {
  master_.reset();
  child_.reset();
}

// An empty optional means either no child handle or a child still running; a failed check is an
// error instead.
Result<std::optional<ExitStatus>> PtySession::try_wait() {
  if (!child_) return std::optional<ExitStatus>{};
  auto status = child_->try_wait();
  if (!status) return fail(ZevirodevError::Pty(status.error().io().display()));
  if (!status->has_value()) return std::optional<ExitStatus>{};
  int raw = **status;
  ExitStatus exit;
  exit.exit_code = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1;
  return std::optional<ExitStatus>(exit);
}

}  // namespace zv
