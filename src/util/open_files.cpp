/*
 * Opens regular files through descriptors and reads them whole or up to a bound. The check of the
 * file's kind asks the descriptor and not the path, so it holds for the file that was really
 * opened even if the path is replaced meanwhile. A UniqueFd owns the descriptor from the moment of
 * the open, so each early return closes it, and failures travel back as Result values.
 */
#include "util/open_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "util/utf8.hpp"

namespace zv {

bool has_nul_byte(std::string_view path) { return path.find('\0') != std::string_view::npos; }

ZevirodevError nul_path_error() {
  return ZevirodevError::Io(IoError::custom("path contains a NUL byte"));
}

ZevirodevError not_regular_file_error(const std::filesystem::path& path) {
  return ZevirodevError::Io(
      IoError::custom(fmt::format("'{}' is not a regular file", lossy_utf8(path.native()))));
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int extra_flags) {
  if (has_nul_byte(path.native())) return fail(nul_path_error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags));
  if (!fd) return fail(last_io_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_io_error());
  if (S_ISDIR(st.st_mode)) return fail(ZevirodevError::IoErrno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file_error(path));
  return fd;
}

Result<std::string> read_to_end(int fd) {
  auto bytes = ZV_TRY(read_at_most(fd, std::numeric_limits<std::uint64_t>::max()));
  // No text can pass the largest 64-bit count, so none cannot come back and the optional is read
  // untested.
  return std::move(*bytes);
}

Result<std::optional<std::string>> read_at_most(int fd, std::uint64_t max_bytes,
                                                std::uint64_t expected) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(expected, max_bytes)));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal came before any byte was read, so nothing is lost by asking again.
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    if (n == 0) return bytes;
    const auto got = static_cast<std::size_t>(n);
    // The text held never exceeds max_bytes, so the subtraction cannot wrap: with a bound of 10
    // and 8 bytes held, a read of 3 is more than the 2 left and gives none.
    if (got > max_bytes - bytes.size()) return std::nullopt;
    if (got > bytes.capacity() - bytes.size()) {
      // Doubling as a string grows, but capped at the bound. A string's own reserve would
      // double past the cap, so the text moves to a fresh one sized exactly.
      const std::uint64_t wanted = std::max(bytes.capacity() * 2, bytes.size() + got);
      std::string grown;
      grown.reserve(static_cast<std::size_t>(std::min(wanted, max_bytes)));
      grown.append(bytes);
      bytes.swap(grown);
    }
    bytes.append(buffer, got);
  }
}

}  // namespace zv
