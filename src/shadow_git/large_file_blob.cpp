#include "shadow_git/large_file_blob.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "shadow_git/blob_stream.hpp"

namespace zv {
namespace {

// The piece read at once: large enough to keep system calls few, small next to the walk's
// byte bound.
constexpr std::size_t kPieceBytes = 1024 * 1024;
// A file that keeps changing its size while it is stored is given up after this many reads.
constexpr int kStoreAttempts = 3;

// Hands the first `size` bytes of `fd` to `to`, reading from the start. False when the file
// ends before or a read fails; a Git error when the stream fails.
Result<bool> copy_into(int fd, std::uint64_t size, git::BlobStream& to) {
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPieceBytes)));
  std::uint64_t done = 0;
  while (done < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece.size()));
    const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ZV_TRY(to.write({piece.data(), static_cast<std::size_t>(n)}));
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::optional<git_oid> hash_file_blob(int fd, std::uint64_t size) {
  auto stream = git::BlobStream::hashing(size);
  if (!stream) return std::nullopt;
  auto whole = copy_into(fd, size, *stream);
  if (!whole || !*whole) return std::nullopt;
  auto id = stream->finish();
  if (!id) return std::nullopt;
  return *id;
}

Result<std::optional<git_oid>> store_file_blob(git_odb* odb, int fd) {
  // The bytes as they are now, hashed as they are stored: the object always matches its id,
  // whatever happened to the file since it was hashed.
  for (int attempt = 0; attempt < kStoreAttempts; ++attempt) {
    struct stat st;
    if (::fstat(fd, &st) != 0) break;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto stream = ZV_TRY(git::BlobStream::hashing_and_storing(odb, size));
    if (!ZV_TRY(copy_into(fd, size, stream))) continue;  // it shrank meanwhile
    return std::optional<git_oid>(ZV_TRY(stream.finish()));
  }
  return std::optional<git_oid>();
}

}  // namespace zv
