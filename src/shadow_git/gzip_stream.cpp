#include "shadow_git/gzip_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/open_files.hpp"

namespace zv {
namespace {

ZevirodevError gzip_error(std::string_view what) {
  return ZevirodevError::Io(IoError::custom(std::string(what)));
}

}  // namespace

Result<std::unique_ptr<GzipFileWriter>> GzipFileWriter::create(const std::filesystem::path& path) {
  std::unique_ptr<GzipFileWriter> owned(new GzipFileWriter());
  GzipFileWriter& w = *owned;
  w.fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!w.fd_) return fail(last_io_error());
  if (deflateInit2(&w.stream_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(gzip_error("cannot start the gzip stream"));
  }
  w.stream_open_ = true;
  w.header_ = gz_header{};
  w.header_.time = 0;
  w.header_.os = 255;
  if (deflateSetHeader(&w.stream_, &w.header_) != Z_OK) {
    return fail(gzip_error("cannot set the gzip header"));
  }
  return owned;
}

GzipFileWriter::~GzipFileWriter() {
  if (stream_open_) deflateEnd(&stream_);
}

VoidResult GzipFileWriter::write(std::string_view bytes) { return pump(bytes, Z_NO_FLUSH); }

VoidResult GzipFileWriter::write_zeros(std::size_t count) {
  static const std::array<char, 1024> zeros{};
  while (count > 0) {
    const std::size_t n = std::min(count, zeros.size());
    ZV_TRY(write(std::string_view(zeros.data(), n)));
    count -= n;
  }
  return {};
}

VoidResult GzipFileWriter::finish() {
  ZV_TRY(pump({}, Z_FINISH));
  deflateEnd(&stream_);
  stream_open_ = false;
  if (::close(fd_.release()) != 0) return fail(last_io_error());
  return {};
}

VoidResult GzipFileWriter::pump(std::string_view in, int flush) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream_.avail_in = static_cast<uInt>(in.size());
  std::array<unsigned char, 1 << 16> out;
  while (true) {
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream_, flush);
    if (rc == Z_STREAM_ERROR) return fail(gzip_error("gzip stream error"));
    ZV_TRY(write_all(out.data(), out.size() - stream_.avail_out));
    if (flush == Z_FINISH ? rc == Z_STREAM_END : stream_.avail_out != 0) return {};
  }
}

VoidResult GzipFileWriter::write_all(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_.get(), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::unique_ptr<GzipFileReader>> GzipFileReader::open(const std::filesystem::path& path) {
  return over(ZV_TRY(open_regular_file(path)));
}

Result<std::unique_ptr<GzipFileReader>> GzipFileReader::over(UniqueFd fd) {
  std::unique_ptr<GzipFileReader> owned(new GzipFileReader());
  GzipFileReader& r = *owned;
  r.fd_ = std::move(fd);
  // 15 window bits + 16: a gzip wrapper only (no zlib or raw deflate data).
  if (inflateInit2(&r.stream_, 15 + 16) != Z_OK) {
    return fail(gzip_error("cannot start the gzip stream"));
  }
  r.stream_open_ = true;
  return owned;
}

GzipFileReader::~GzipFileReader() {
  if (stream_open_) inflateEnd(&stream_);
}

// Reads the next chunk of the file into the buffer; false at the end of the file.
Result<bool> GzipFileReader::refill() {
  while (true) {
    const ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    stream_.next_in = buffer_.data();
    stream_.avail_in = static_cast<uInt>(n);
    return n > 0;
  }
}

Result<std::size_t> GzipFileReader::read(unsigned char* out, std::size_t capacity) {
  if (finished_ || capacity == 0) return 0;
  stream_.next_out = out;
  stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity, 1u << 30));
  while (stream_.avail_out > 0) {
    if (stream_.avail_in == 0 && !input_ended_) {
      if (!ZV_TRY(refill())) input_ended_ = true;
    }
    if (!checked_magic_) {
      // Checked here, so that any other file (a plain tar included) is refused as not gzip.
      if (stream_.avail_in < 2 || stream_.next_in[0] != 0x1f || stream_.next_in[1] != 0x8b) {
        return fail(gzip_error("not gzip data"));
      }
      checked_magic_ = true;
    }
    if (stream_.avail_in == 0 && input_ended_) {
      return fail(gzip_error("unexpected end of gzip data"));
    }
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      finished_ = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(gzip_error(stream_.msg != nullptr ? stream_.msg : "invalid gzip data"));
    }
  }
  return capacity - stream_.avail_out;
}

}  // namespace zv
