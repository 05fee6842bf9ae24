/*
 * Checks the blobs a restore needs and later writes their bytes to file descriptors. prepare must
 * run first: it fills `sizes_` through check, which also keeps small streamable blobs in `kept_`,
 * and write_to then takes bytes from there or goes back to the object database. Both check and
 * write_to try a stream first and turn to an ordinary read when none can be opened.
 */
#include "shadow_git/restore_blobs.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "util/file_replacement.hpp"

namespace zv {
namespace {

using OdbStreamPtr =
    std::unique_ptr<git_odb_stream, git::Deleter<git_odb_stream, git_odb_stream_free>>;
using OdbObjectPtr =
    std::unique_ptr<git_odb_object, git::Deleter<git_odb_object, git_odb_object_free>>;

constexpr std::size_t kChunk = 256 * 1024;

ZevirodevError not_a_blob() {
  return ZevirodevError::Git(
      GitError::with_message("the requested type does not match the type in the ODB"));
}

// A stream of a loose object, or none when its backend cannot stream it (a packed object).
OdbStreamPtr open_stream(git_odb* odb, const git_oid& id, std::size_t& size, git_object_t& type) {
  git_odb_stream* raw = nullptr;
  if (git_odb_open_rstream(&raw, &size, &type, odb, &id) < 0) {
    // The failure is expected and the callers go on to another read, so libgit2's stored error is
    // cleared lest it be taken for theirs.
    git_error_clear();
    return nullptr;
  }
  return OdbStreamPtr(raw);
}

// Calls `sink(bytes, size)` for each chunk of the stream; exactly `size` bytes must come.
template <class Sink>
VoidResult drain(git_odb_stream* stream, std::size_t size, Sink&& sink) {
  std::unique_ptr<char[]> buf(new char[kChunk]);
  std::size_t done = 0;
  for (;;) {
    const int n = git_odb_stream_read(stream, buf.get(), kChunk);
    if (n < 0) return fail(git::last_error(n));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    // Stops before the surplus chunk reaches the sink. With `size` 10 and 12 bytes read, the
    // comparison below then fails the call.
    if (done > size) break;
    ZV_TRY(sink(buf.get(), static_cast<std::size_t>(n)));
  }
  if (done != size) {
    return fail(ZevirodevError::Git(GitError::with_message("object stream ended early")));
  }
  return {};
}

}  // namespace

Result<RestoreBlobs> RestoreBlobs::prepare(git_repository* repo, const std::vector<TreeFile>& files,
                                           const RestoreSurvey& survey) {
  git_odb* raw_odb = nullptr;
  ZV_TRY(git::check(git_repository_odb(&raw_odb, repo)));
  RestoreBlobs blobs{git::OdbPtr(raw_odb)};
  for (const auto& file : files) {
    if (survey.holds(file.path, file.blob)) continue;
    // Files with the same content share a blob; checking it again would count its bytes twice in
    // `kept_bytes_`.
    if (blobs.sizes_.contains(file.blob)) continue;
    blobs.sizes_.emplace(file.blob, ZV_TRY(blobs.check(file.blob)));
  }
  return blobs;
}

std::uint64_t RestoreBlobs::size_of(const git_oid& id) const {
  const auto it = sizes_.find(id);
  // An empty blob also gives 0, so the result does not tell whether the blob was checked.
  return it != sizes_.end() ? it->second : 0;
}

Result<std::uint64_t> RestoreBlobs::check(const git_oid& id) {
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (OdbStreamPtr stream = open_stream(odb_.get(), id, size, type)) {
    if (type != GIT_OBJECT_BLOB) return fail(not_a_blob());
    // With 62 MiB kept, a 3 MiB blob would pass the 64 MiB budget and is left for write_to, while
    // a later 1 MiB blob still fits.
    if (size > kStreamAbove || kept_bytes_ + size > kKeptBudget) return size;
    std::string bytes;
    bytes.reserve(size);
    ZV_TRY(drain(stream.get(), size, [&](const char* chunk, std::size_t n) -> VoidResult {
      bytes.append(chunk, n);
      return {};
    }));
    kept_bytes_ += size;
    kept_.emplace(id, std::move(bytes));
    return size;
  }
  // Without a stream only the size and type are asked for, so such a blob is not kept.
  ZV_TRY(git::check(git_odb_read_header(&size, &type, odb_.get(), &id)));
  if (type != GIT_OBJECT_BLOB) return fail(not_a_blob());
  return size;
}

VoidResult RestoreBlobs::write_to(const git_oid& id, int fd) const {
  // The kept bytes stay after the write, since several files may need the same blob.
  if (const auto it = kept_.find(id); it != kept_.end()) {
    return write_all(fd, it->second);
  }
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (OdbStreamPtr stream = open_stream(odb_.get(), id, size, type)) {
    if (type != GIT_OBJECT_BLOB) return fail(not_a_blob());
    return drain(stream.get(), size, [fd](const char* chunk, std::size_t n) {
      return write_all(fd, {chunk, n});
    });
  }
  git_odb_object* raw = nullptr;
  ZV_TRY(git::check(git_odb_read(&raw, odb_.get(), &id)));
  const OdbObjectPtr object(raw);
  if (git_odb_object_type(object.get()) != GIT_OBJECT_BLOB) return fail(not_a_blob());
  return write_all(fd, {static_cast<const char*>(git_odb_object_data(object.get())),
                        git_odb_object_size(object.get())});
}

}  // namespace zv
