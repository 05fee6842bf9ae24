#include "engine_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace zv {

Result<UniqueFd> lock_data_directory(const DataDirectory& dir,
                                     const std::filesystem::path& data_dir) {
  UniqueFd fd(
      ::openat(dir.fd.get(), "engine.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return fail(last_io_error());
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return fail(ZevirodevError::Config("Another engine is using the data directory " +
                                         data_dir.string()));
    }
    return fail(last_io_error());
  }
  return fd;
}

}  // namespace zv
