#include "shadow_git/blob_stream.hpp"

#include <git2/sys/odb_backend.h>

#include <exception>
#include <new>
#include <string_view>
#include <thread>
#include <utility>

#include "shadow_git/object_writer.hpp"
#include "util/bounded_channel.hpp"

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

// Hashes the pieces of a blob on a thread of its own: the caller hands over a piece, does its own
// work with the same bytes meanwhile, and waits for the piece's hash before it lets them go.
class BlobStream::SideHash {
 public:
  explicit SideHash(BlobStream hashing)
      : hashing_(std::move(hashing)), thread_([this] {
          while (const std::optional<std::string_view> piece = pieces_.receive()) {
            VoidResult hashed;
            try {
              hashed = hashing_.write(*piece);
            } catch (const std::exception& e) {
              hashed = fail(error_of_exception(e));
            }
            answers_.send(std::move(hashed));
          }
        }) {}
  SideHash(const SideHash&) = delete;
  SideHash& operator=(const SideHash&) = delete;
  ~SideHash() {
    pieces_.close();
    thread_.join();
  }

  // Starts hashing `piece`; its bytes must stay as they are until `wait` returns.
  void start(std::string_view piece) { pieces_.send(piece); }
  // Waits for the piece started last.
  VoidResult wait() { return answers_.receive().value_or(VoidResult{}); }
  // The id of every piece hashed; only while no piece is being hashed.
  Result<git_oid> finish() { return hashing_.finish(); }

 private:
  BlobStream hashing_;
  // One piece at a time, each answered before the next is handed over.
  BoundedChannel<std::string_view> pieces_{1};
  BoundedChannel<VoidResult> answers_{1};
  std::thread thread_;  // last: it starts once everything it uses is there
};

BlobStream::BlobStream(git_odb_stream* stream, bool hashed, OdbPtr own_odb)
    : stream_(stream), hashed_(hashed), own_odb_(std::move(own_odb)) {}

Result<BlobStream> BlobStream::hashing_and_storing(git_odb* odb, std::uint64_t size) {
  // The loose-object writer's own stream, with the hash made beside it: the object database's
  // stream would hash every byte on this thread before passing it on to be compressed, and look
  // the object up again (a scan of the pack folder) before storing it.
  if (git_odb_stream* stream = ZV_TRY(open_loose_stream(odb, size, GIT_OBJECT_BLOB))) {
    BlobStream stored(stream, false, nullptr);
    stored.side_ = std::make_unique<SideHash>(ZV_TRY(hashing(size)));
    return stored;
  }
  git_odb_stream* stream = nullptr;
  ZV_TRY(check(git_odb_open_wstream(&stream, odb, size, GIT_OBJECT_BLOB)));
  return BlobStream(stream, true, nullptr);
}

BlobStream::BlobStream(BlobStream&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)),
      hashed_(other.hashed_),
      own_odb_(std::move(other.own_odb_)),
      side_(std::move(other.side_)) {}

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
  side_->start(bytes);
  const int rc = stream_->write(stream_, bytes.data(), bytes.size());
  // Waited for on every path: the caller's bytes are read by the side thread until then.
  const VoidResult hashed = side_->wait();
  ZV_TRY(check(rc));
  return hashed;
}

Result<git_oid> BlobStream::finish() {
  git_oid id;
  if (!side_) {
    ZV_TRY(check(git_odb_stream_finalize_write(&id, stream_)));
    return id;
  }
  // The hash refuses a stream that was given other than its size, so nothing is stored then.
  id = ZV_TRY(side_->finish());
  ZV_TRY(check(stream_->finalize_write(stream_, &id)));
  return id;
}

}  // namespace zv::git
