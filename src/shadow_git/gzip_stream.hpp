// gzip files as the archives use them: a writer whose single member names no file, time or
// operating system (so equal input always gives equal bytes), and a reader that inflates one
// member from a file through a fixed read buffer.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "error.hpp"
#include "process/unique_fd.hpp"

namespace zv {

// A file being written through a gzip stream at level 6 with a fixed header (no name, time 0,
// extra flags 0, OS 255). zlib's stream state points back at its z_stream, so a writer never
// moves once created.
class GzipFileWriter {
 public:
  // Creates or truncates `path` (0666 before the umask).
  static Result<std::unique_ptr<GzipFileWriter>> create(const std::filesystem::path& path);

  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;
  ~GzipFileWriter();

  VoidResult write(std::string_view bytes);
  VoidResult write_zeros(std::size_t count);
  // Writes the trailer and closes the file.
  VoidResult finish();

 private:
  GzipFileWriter() = default;
  VoidResult pump(std::string_view in, int flush);
  VoidResult write_all(const unsigned char* data, std::size_t size);

  UniqueFd fd_;
  z_stream stream_{};
  bool stream_open_ = false;
  gz_header header_{};
};

// Inflates the first gzip member of an open file. Input that does not start with the gzip magic
// bytes, a damaged stream and a file that ends inside the member are errors.
class GzipFileReader {
 public:
  static constexpr std::size_t kReadBuffer = 32 * 1024;

  // Opens `path` for reading (without waiting on a FIFO or a device); Io when it cannot be
  // opened or is not a regular file.
  static Result<std::unique_ptr<GzipFileReader>> open(const std::filesystem::path& path);
  // Reads the file already open as `fd`.
  static Result<std::unique_ptr<GzipFileReader>> over(UniqueFd fd);

  GzipFileReader(const GzipFileReader&) = delete;
  GzipFileReader& operator=(const GzipFileReader&) = delete;
  ~GzipFileReader();

  // Up to `capacity` inflated bytes into `out`; 0 at the end of the member.
  Result<std::size_t> read(unsigned char* out, std::size_t capacity);

 private:
  GzipFileReader() = default;
  Result<bool> refill();

  UniqueFd fd_;
  z_stream stream_{};
  bool stream_open_ = false;
  bool checked_magic_ = false;
  bool finished_ = false;
  bool input_ended_ = false;
  std::array<unsigned char, kReadBuffer> buffer_{};
};

}  // namespace zv
