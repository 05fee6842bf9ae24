// A stand-in for a file system that cannot swap two names (vfat, exfat, many FUSE file systems):
// preloaded into a process (LD_PRELOAD), its renameat2 answers EINVAL to RENAME_EXCHANGE, as such
// a file system does, and hands every other rename to the kernel.
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

extern "C" int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name,
                         unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) != 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, old_dir, old_name, new_dir, new_name, flags));
}
