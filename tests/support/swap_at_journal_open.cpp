// A stand-in for another user who races the engine: preloaded into it (LD_PRELOAD), at the first
// open of a file named import.journal a child process running as the user ZV_SWAP_UID swaps the
// names ZV_SWAP_A and ZV_SWAP_B (renameat2 with RENAME_EXCHANGE), then the open goes on. Every
// open goes to the kernel unchanged.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

std::atomic<bool> swapped{false};

void swap_once(const char* name) {
  if (name == nullptr || !std::string_view(name).ends_with("import.journal")) return;
  if (swapped.exchange(true)) return;
  const char* a = std::getenv("ZV_SWAP_A");
  const char* b = std::getenv("ZV_SWAP_B");
  const char* uid = std::getenv("ZV_SWAP_UID");
  if (a == nullptr || b == nullptr || uid == nullptr) return;
  const long user = std::strtol(uid, nullptr, 10);
  const pid_t child = ::fork();
  if (child == 0) {
    // Raw calls: in the child of a threaded process only the calling thread is left to change.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, user) != 0 ||
        ::syscall(SYS_setuid, user) != 0) {
      ::_exit(2);
    }
    ::_exit(::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0 ? 0 : 1);
  }
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
}

int open_at(int dir, const char* name, int flags, va_list args) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
  swap_once(name);
  return static_cast<int>(::syscall(SYS_openat, dir, name, flags, mode));
}

}  // namespace

extern "C" int openat(int dir, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_at(dir, name, flags, args);
  va_end(args);
  return fd;
}

extern "C" int openat64(int dir, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_at(dir, name, flags, args);
  va_end(args);
  return fd;
}
