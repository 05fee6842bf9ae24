#include "util/private_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/uuid.hpp"

namespace zv {

Result<UniqueFd> private_file(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(last_io_error());
  const std::filesystem::path path = folder / ("." + new_uuid_v4() + ".tmp");
  fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(last_io_error());
  if (::unlink(path.c_str()) != 0) return fail(last_io_error());
  return fd;
}

}  // namespace zv
