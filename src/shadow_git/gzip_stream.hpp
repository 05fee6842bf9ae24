// gzip files as the archives use them: a writer whose single member names no file, time or
// operating system (so equal input always gives equal bytes), and a reader that inflates every
// member of a file, one after another, through a fixed read buffer.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "process/unique_fd.hpp"

namespace zv {

// A file being written through a gzip stream at level 6 with a fixed header (no name, time 0,
// extra flags 0, OS 255). zlib's stream state points back at its z_stream, so a writer never
// moves once created.
//
// Two things beyond plain writing, for an entry whose tar header depends on what follows it:
//  - `reserve(n)` leaves n bytes of the stream to be given later by `fill_reserved`; they are
//    stored in the file as they are (an uncompressed deflate block), and compression starts
//    afresh after them, so nothing refers back across them;
//  - `write_in_background(piece)` hands a piece to the writer's own thread, which compresses the
//    pieces in order while the caller goes on producing the next ones. Every other call first
//    waits until the pieces handed over are written (and reports a failure among them).
class GzipFileWriter {
 public:
  // Creates or truncates `path` (0666 before the umask), never through a link at the name.
  static Result<std::unique_ptr<GzipFileWriter>> create(const std::filesystem::path& path);

  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;
  ~GzipFileWriter();

  VoidResult write(std::string_view bytes);
  VoidResult write_zeros(std::size_t count);

  // At most kMaxReserved bytes, once per writer.
  static constexpr std::size_t kMaxReserved = 0xFFFF;
  VoidResult reserve(std::size_t size);
  // Exactly as many bytes as were reserved.
  VoidResult fill_reserved(std::string_view bytes);

  // A failure to write the piece is reported by the next call that waits for it.
  void write_in_background(std::string piece);

  // Writes the trailer and closes the file; fails when a reservation was never filled.
  VoidResult finish();

 private:
  struct Background;

  GzipFileWriter();
  VoidResult pump(std::string_view in, int flush);
  VoidResult write_all(const unsigned char* data, std::size_t size);
  // Waits for the background thread to write what it was given, and ends it.
  VoidResult join_background();

  UniqueFd fd_;
  z_stream stream_{};
  bool stream_open_ = false;
  std::uint64_t file_offset_ = 0;
  // The CRC-32 and length of the input since the start, or since the reserved bytes once there
  // are some; those before them are kept apart until the reserved bytes are known.
  std::uint32_t crc_ = 0;
  std::uint64_t length_ = 0;
  struct Reservation {
    std::uint32_t crc_before = 0;
    std::uint64_t length_before = 0;
    std::uint64_t file_offset = 0;
    std::size_t size = 0;
    std::optional<std::uint32_t> crc;  // once filled
  };
  std::optional<Reservation> reservation_;
  std::unique_ptr<Background> background_;
};

// Inflates the gzip members of an open file one after another, as one stream, up to the size the
// file had when the reader was made (a file that grows meanwhile is not read forever). Input that
// does not start with the gzip magic bytes, a damaged stream, a file that ends inside a member
// ("unexpected end of gzip data") and a trailer whose CRC-32 or length differs from its member's
// data (zlib's "incorrect data check", "incorrect length check") are errors; each trailer is
// checked when its member's end is read. A member follows the one before at once, or zero bytes
// pad the file to its end; anything else after a member is "not gzip data", so what follows a
// damaged member header is never dropped unseen. The padding is checked to be zeros where the
// file has data; its holes are skipped unread, so a short archive padded by a huge hole is read
// in the time its data takes.
class GzipFileReader {
 public:
  static constexpr std::size_t kReadBuffer = 32 * 1024;

  // Opens `path` for reading (without waiting on a FIFO or a device); Io when it cannot be
  // opened or is not a regular file.
  static Result<std::unique_ptr<GzipFileReader>> open(const std::filesystem::path& path);
  // Reads the file already open as `fd`, from its offset, by position (the offset is left
  // alone). With `copy_to`, the bytes of every member are written there as they are taken in,
  // from its offset 0 on, and the padding after the last member is not: once the reader has
  // reached the end, `copy_to` holds the members alone, a gzip file of its own.
  static Result<std::unique_ptr<GzipFileReader>> over(UniqueFd fd, int copy_to = -1);

  GzipFileReader(const GzipFileReader&) = delete;
  GzipFileReader& operator=(const GzipFileReader&) = delete;
  ~GzipFileReader();

  // Up to `capacity` inflated bytes into `out`; 0 at the end of the last member.
  Result<std::size_t> read(unsigned char* out, std::size_t capacity);
  // Reads the rest of the file through a fixed buffer and drops it, so that a reader that stops
  // early still has every member's end and trailer checked.
  VoidResult read_to_end();

 private:
  GzipFileReader() = default;
  // Reads more of the file after the unread input, which moves to the front of the buffer;
  // false at the end of the file.
  Result<bool> refill();
  // Before a member: past the padding after the one before, then the magic bytes. False at the
  // end of the file after a member.
  Result<bool> start_member();
  // In the padding, with the buffer used up: past a hole to the next data, if any.
  VoidResult skip_hole();
  // The file offset of the next input byte.
  std::uint64_t input_offset() const {
    return buffer_offset_ + static_cast<std::uint64_t>(stream_.next_in - buffer_.data());
  }
  // Writes the buffered input before `upto` not yet copied to the copy.
  VoidResult copy_input(std::uint64_t upto);
  // What of the input taken in so far belongs to a member: all of it, but in the padding.
  std::uint64_t member_input_end() const {
    return at_member_start_ && read_a_member_ ? member_end_ : input_offset();
  }

  UniqueFd fd_;
  std::uint64_t file_at_ = 0;        // the offset of the next byte to read
  std::uint64_t file_end_ = 0;       // the size the file had when the reader was made
  std::uint64_t start_ = 0;          // where the reading began
  std::uint64_t buffer_offset_ = 0;  // the file offset of the buffer's first byte
  std::uint64_t member_end_ = 0;     // the file offset after the last member's trailer
  int copy_to_ = -1;
  std::uint64_t copied_ = 0;  // the file offset up to which members were copied
  z_stream stream_{};
  bool stream_open_ = false;
  bool at_member_start_ = true;
  bool read_a_member_ = false;
  bool finished_ = false;
  bool input_ended_ = false;
  std::array<unsigned char, kReadBuffer> buffer_{};
};

}  // namespace zv
