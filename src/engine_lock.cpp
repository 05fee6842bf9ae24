#include "engine_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

namespace zv {

Result<UniqueFd> lock_data_directory(const DataDirectory& dir,
                                     const std::filesystem::path& data_dir) {
  // A link there is told as the data directory's other files are; O_NOFOLLOW still holds if one
  // is put there after the look (by the engine's own user: no other may write the folder).
  ZV_TRY(dir.refuse_link_at(kEngineLockFile));
  const std::string name(kEngineLockFile);
  UniqueFd fd(
      ::openat(dir.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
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
