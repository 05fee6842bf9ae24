/*
 * Creates a nameless scratch file, through O_TMPFILE or by creating and unlinking a hidden one.
 */
#include "util/private_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/uuid.hpp"

namespace zv {

Result<UniqueFd> private_file(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) return fd;
  // These errors can mean that O_TMPFILE is unsupported here; any other is final.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(last_io_error());
  // One folder descriptor serves both calls, so creation and removal act on the same folder.
  const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(last_io_error());
  const std::string name = "." + new_uuid_v4() + ".tmp";
  fd.reset(
      ::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(last_io_error());
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return fail(last_io_error());
  return fd;
}

}  // namespace zv
