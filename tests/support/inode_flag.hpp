// An inode flag (FS_APPEND_FL, FS_IMMUTABLE_FL: chattr's +a and +i) set on a file or folder
// while the object lives, or from `apply()` on, and cleared at `clear()` or at the end, so that
// the test's folder can be removed. Where the file system keeps no such flags (tmpfs before 6.0,
// say), it does not stand and the test skips.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace zv::testing_support {

class InodeFlag {
 public:
  enum class When { Now, Later };

  InodeFlag(const std::filesystem::path& path, int flag, When when = When::Now)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)), flag_(flag) {
    if (when == When::Now) apply();
  }
  InodeFlag(const InodeFlag&) = delete;
  InodeFlag& operator=(const InodeFlag&) = delete;
  ~InodeFlag() {
    clear();
    if (fd_ >= 0) ::close(fd_);
  }

  // Whether the flag stands.
  bool set() const { return set_; }
  // Sets the flag; whether it stands.
  bool apply() { return set_ = change(true); }
  void clear() {
    if (set_) set_ = !change(false);
  }

 private:
  bool change(bool on) const {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | flag_) : (flags & ~flag_);
    return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }

  int fd_;
  int flag_;
  bool set_ = false;
};

}  // namespace zv::testing_support
