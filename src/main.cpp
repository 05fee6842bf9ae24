// The process entry: parse the command line, build and run the engine, turn the outcome into the
// exit status.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cli.hpp"
#include "engine.hpp"
#include "logging.hpp"

namespace {

// With fd 0, 1 or 2 closed, the first file the engine opens would take its number and receive
// responses or log lines; /dev/null holds the place instead.
void ensure_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ensure_standard_fds();

  zv::Args args = zv::Args::parse(argc, argv);
  zv::VoidResult outcome = zv::run_from_args(args);
  int status = 0;
  if (!outcome) {
    zv::logging::write_stderr_line("Error: " + outcome.error().debug());
    status = 1;
  }
  // Background threads (PTY readers, the event forwarder, the database thread) may still run:
  // leave without running static destructors under them.
  std::fflush(nullptr);
  ::_exit(status);
}
