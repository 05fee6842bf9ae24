#include "shadow_git/blob_stream.hpp"

#include <git2/sys/odb_backend.h>

#include <new>
#include <utility>

namespace zv::git {
namespace {

// A backend that takes object streams and keeps nothing of them: the object database around it
// hashes what passes through, which gives a blob's id in pieces. libgit2 calls these from C, so
// none of them may throw.
int discard_write(git_odb_stream*, const char*, size_t) { return 0; }
int discard_finalize(git_odb_stream*, const git_oid*) { return 0; }
void discard_free(git_odb_stream* stream) { delete stream; }

int discard_writestream(git_odb_stream** out, git_odb_backend* backend, git_object_size_t,
                        git_object_t) {
  auto* stream = new (std::nothrow) git_odb_stream{};
  if (stream == nullptr) return GIT_ERROR;
  stream->backend = backend;
  stream->mode = GIT_STREAM_WRONLY;
  stream->write = discard_write;
  stream->finalize_write = discard_finalize;
  stream->free = discard_free;
  *out = stream;
  return 0;
}

void discard_backend_free(git_odb_backend* backend) { delete backend; }

Result<OdbPtr> discarding_odb() {
  ensure_initialised();
  git_odb* raw = nullptr;
  ZV_TRY(check(git_odb_new(&raw)));
  OdbPtr odb(raw);
  auto* backend = new git_odb_backend{};
  if (const int rc = git_odb_init_backend(backend, GIT_ODB_BACKEND_VERSION); rc < 0) {
    delete backend;
    return fail(last_error(rc));
  }
  backend->writestream = discard_writestream;
  backend->free = discard_backend_free;
  if (const int rc = git_odb_add_backend(odb.get(), backend, 1); rc < 0) {
    delete backend;
    return fail(last_error(rc));
  }
  return odb;
}

}  // namespace

Result<BlobStream> BlobStream::hashing(std::uint64_t size) {
  OdbPtr odb = ZV_TRY(discarding_odb());
  git_odb_stream* stream = nullptr;
  ZV_TRY(check(git_odb_open_wstream(&stream, odb.get(), size, GIT_OBJECT_BLOB)));
  return BlobStream(stream, true, std::move(odb));
}

Result<BlobStream> BlobStream::hashing_and_storing(git_odb* odb, std::uint64_t size) {
  git_odb_stream* stream = nullptr;
  ZV_TRY(check(git_odb_open_wstream(&stream, odb, size, GIT_OBJECT_BLOB)));
  return BlobStream(stream, true, nullptr);
}

Result<std::optional<BlobStream>> BlobStream::storing_known(git_odb* odb, std::uint64_t size) {
  // The backend's own stream, as store_hashed_blob takes the backend's own write: the object
  // database's stream would hash every byte again.
  const std::size_t count = git_odb_num_backends(odb);
  for (std::size_t i = 0; i < count; ++i) {
    git_odb_backend* backend = nullptr;
    if (git_odb_get_backend(&backend, odb, i) < 0 || backend->writestream == nullptr) continue;
    git_odb_stream* stream = nullptr;
    const int rc = backend->writestream(&stream, backend, size, GIT_OBJECT_BLOB);
    if (rc == GIT_PASSTHROUGH) continue;
    ZV_TRY(check(rc));
    return std::optional<BlobStream>(BlobStream(stream, false, nullptr));
  }
  return std::optional<BlobStream>();
}

BlobStream::BlobStream(BlobStream&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)),
      hashed_(other.hashed_),
      own_odb_(std::move(other.own_odb_)) {}

BlobStream::~BlobStream() {
  if (stream_ == nullptr) return;
  // A backend's own stream has no hashing state for git_odb_stream_free to release.
  if (hashed_) {
    git_odb_stream_free(stream_);
  } else {
    stream_->free(stream_);
  }
}

VoidResult BlobStream::write(std::string_view bytes) {
  if (hashed_) return check(git_odb_stream_write(stream_, bytes.data(), bytes.size()));
  return check(stream_->write(stream_, bytes.data(), bytes.size()));
}

Result<git_oid> BlobStream::finish() {
  git_oid id;
  ZV_TRY(check(git_odb_stream_finalize_write(&id, stream_)));
  return id;
}

VoidResult BlobStream::finish_as(const git_oid& id) {
  return check(stream_->finalize_write(stream_, &id));
}

}  // namespace zv::git
