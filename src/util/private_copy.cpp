#include "util/private_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "util/uuid.hpp"

namespace zv {
namespace {

// An unnamed file in `folder`; where the file system has no O_TMPFILE, a new name removed at once.
Result<UniqueFd> unnamed_file(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(last_io_error());
  const std::filesystem::path path = folder / ("." + new_uuid_v4() + ".tmp");
  fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(last_io_error());
  if (::unlink(path.c_str()) != 0) return fail(last_io_error());
  return fd;
}

// The kernel's copy, where it can make one between these two files.
Result<bool> copy_in_kernel(int from, int to, std::uint64_t size) {
  loff_t in = 0;
  loff_t out = 0;
  while (static_cast<std::uint64_t>(in) < size) {
    const std::size_t want = std::min<std::uint64_t>(size - in, 1u << 30);
    const ssize_t n = ::copy_file_range(from, &in, to, &out, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (in == 0 &&
          (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        return false;
      }
      return fail(last_io_error());
    }
    if (n == 0) break;  // the file is shorter than it was
  }
  return true;
}

VoidResult copy_by_buffer(int from, int to, std::uint64_t size) {
  std::array<char, 1 << 16> buffer;
  std::uint64_t at = 0;
  while (at < size) {
    const std::size_t want = std::min<std::uint64_t>(size - at, buffer.size());
    const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(n - done),
                                 static_cast<off_t>(at) + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(last_io_error());
      }
      done += w;
    }
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

Result<UniqueFd> private_copy(int fd, const std::filesystem::path& folder) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(last_io_error());
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  UniqueFd copy = ZV_TRY(unnamed_file(folder));
  if (!ZV_TRY(copy_in_kernel(fd, copy.get(), size))) ZV_TRY(copy_by_buffer(fd, copy.get(), size));
  return copy;
}

}  // namespace zv
