/*
 * Compresses data into a single-member gzip file and decompresses files of one or more members.
 * The writer puts out the header on creation, feeds data through pump and write_all, and adds the
 * trailer in finish, which must come last. One part may be reserved and filled in later by
 * position; checksums for the data before, inside and after it are kept apart and joined in
 * finish. While a background thread runs it alone uses the stream and checksum, so the direct
 * calls join it first. The reader works from one buffer tied to file offsets, and can copy the
 * compressed input to a second descriptor as it goes.
 */
#include "shadow_git/gzip_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "util/bounded_channel.hpp"
#include "util/open_files.hpp"

namespace zv {
namespace {

ZevirodevError gzip_error(std::string_view what) {
  return ZevirodevError::Io(IoError::custom(std::string(what)));
}

// The member header: no name, comment or extra field, time 0, extra flags 0 (level 6), OS 255.
constexpr std::array<unsigned char, 10> kGzipHeader = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

// Writes the lowest byte first whatever the machine's own order: 0x11223344 becomes 44 33 22 11.
void put_le32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Continues from `crc`; 0 is the value to start with.
std::uint32_t crc_of(std::uint32_t crc, std::string_view bytes) {
  // zlib takes lengths in uInt: long inputs go in parts.
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n)));
    bytes.remove_prefix(n);
  }
  return crc;
}

}  // namespace

// What the caller and the compressing thread share. `failure` has no lock: the thread alone uses
// it while running, and join_background reads it only after the join.
struct GzipFileWriter::Background {
  BoundedChannel<std::string> pieces{4};
  std::optional<ZevirodevError> failure;
  std::thread thread;
};

GzipFileWriter::GzipFileWriter() = default;

Result<std::unique_ptr<GzipFileWriter>> GzipFileWriter::create(const std::filesystem::path& path) {
  std::unique_ptr<GzipFileWriter> owned(new GzipFileWriter());
  GzipFileWriter& w = *owned;
  // An existing file is emptied at once, and a symbolic link as the last path component is
  // refused.
  w.fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!w.fd_) return fail(last_io_error());
  // Raw deflate inside a header and trailer of the writer's own: the same bytes zlib's gzip
  // wrapper gives, and a stream that can start afresh after reserved bytes.
  if (deflateInit2(&w.stream_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(gzip_error("cannot start the gzip stream"));
  }
  // Set only after zlib accepted the stream, since the destructor ends the stream when this is
  // true.
  w.stream_open_ = true;
  ZV_TRY(w.write_all(kGzipHeader.data(), kGzipHeader.size()));
  return owned;
}

// The thread uses this object's members, and destroying a joinable std::thread ends the program,
// so it is joined first. Its error is dropped here; only finish reports it and completes the file.
GzipFileWriter::~GzipFileWriter() {
  (void)join_background();
  if (stream_open_) deflateEnd(&stream_);
}

VoidResult GzipFileWriter::write(std::string_view bytes) {
  ZV_TRY(join_background());
  crc_ = crc_of(crc_, bytes);
  length_ += bytes.size();
  return pump(bytes, Z_NO_FLUSH);
}

VoidResult GzipFileWriter::write_zeros(std::size_t count) {
  static const std::array<char, 1024> zeros{};
  while (count > 0) {
    // A count of 2500 goes out as 1024, 1024 and 452 bytes.
    const std::size_t n = std::min(count, zeros.size());
    ZV_TRY(write(std::string_view(zeros.data(), n)));
    count -= n;
  }
  return {};
}

VoidResult GzipFileWriter::reserve(std::size_t size) {
  ZV_TRY(join_background());
  // One reservation is allowed per stream. Its size must also fit the 16-bit length of a stored
  // block, so kMaxReserved may not exceed 65535.
  if (reservation_ || size > kMaxReserved) {
    return fail(gzip_error("cannot reserve that part of the gzip stream"));
  }
  // What came before ends on a byte boundary; a stored block (BFINAL 0, BTYPE 00, then LEN and
  // its complement) holds the reserved bytes, zero until they are filled.
  ZV_TRY(pump({}, Z_SYNC_FLUSH));
  // For 512 bytes, LEN is 0x0200, written 00 02, and its complement 0xfdff, written ff fd.
  const auto len = static_cast<std::uint16_t>(size);
  const auto nlen = static_cast<std::uint16_t>(~len);
  const std::array<unsigned char, 5> block_header = {
      0, static_cast<unsigned char>(len & 0xff), static_cast<unsigned char>(len >> 8),
      static_cast<unsigned char>(nlen & 0xff), static_cast<unsigned char>(nlen >> 8)};
  ZV_TRY(write_all(block_header.data(), block_header.size()));
  // Taken after the block header and before the zeros, so that the file offset is that of the
  // first reserved byte.
  reservation_ = Reservation{crc_, length_, file_offset_, size, std::nullopt};
  const std::string zeros(size, '\0');
  ZV_TRY(write_all(reinterpret_cast<const unsigned char*>(zeros.data()), zeros.size()));
  // The compressor has not seen the reserved bytes, so it may not refer back across them.
  if (deflateReset(&stream_) != Z_OK) return fail(gzip_error("gzip stream error"));
  // Checksum and length start again for the data after the reserved part; the earlier values are
  // now in the reservation.
  crc_ = 0;
  length_ = 0;
  return {};
}

VoidResult GzipFileWriter::fill_reserved(std::string_view bytes) {
  ZV_TRY(join_background());
  // The part can be filled once only, and with exactly the reserved size, since the block's length
  // is already in the file.
  if (!reservation_ || reservation_->crc || bytes.size() != reservation_->size) {
    return fail(gzip_error("no reserved part of the gzip stream fits these bytes"));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A positioned write leaves the file position alone, so later output still goes to the end.
    const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(reservation_->file_offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    done += static_cast<std::size_t>(n);
  }
  // Set only after all bytes are written: after a failed fill the part still counts as unfilled,
  // and finish refuses.
  reservation_->crc = crc_of(0, bytes);
  return {};
}

// The thread starts with the first piece, and again with the first piece after a join. Errors do
// not show here; they come out of the next call that joins.
void GzipFileWriter::write_in_background(std::string piece) {
  if (!background_) {
    background_ = std::make_unique<Background>();
    background_->thread = std::thread([this, &b = *background_] {
      while (std::optional<std::string> next = b.pieces.receive()) {
        if (b.failure) continue;  // drained, so that the sender never blocks
        crc_ = crc_of(crc_, *next);
        length_ += next->size();
        if (VoidResult r = pump(*next, Z_NO_FLUSH); !r) b.failure = std::move(r).error();
      }
    });
  }
  background_->pieces.send(std::move(piece));
}

VoidResult GzipFileWriter::join_background() {
  if (!background_) return {};
  // Closing lets the thread take what is still queued and then leave its loop; without it the join
  // would wait forever.
  background_->pieces.close();
  background_->thread.join();
  // Moved out before the Background that holds it is destroyed.
  std::optional<ZevirodevError> failure = std::move(background_->failure);
  background_.reset();
  if (failure) return fail(std::move(*failure));
  return {};
}

VoidResult GzipFileWriter::finish() {
  ZV_TRY(join_background());
  if (reservation_ && !reservation_->crc) {
    return fail(gzip_error("a reserved part of the gzip stream was never filled"));
  }
  ZV_TRY(pump({}, Z_FINISH));
  deflateEnd(&stream_);
  // Keeps the destructor from ending the stream a second time.
  stream_open_ = false;
  std::uint32_t crc = crc_;
  std::uint64_t length = length_;
  // The trailer must cover the whole data in file order. With 100 bytes before, 512 reserved and
  // 1000 after, `head` covers the first 612, the second combine adds the last 1000, and the length
  // is 1000 + 100 + 512 = 1612.
  if (reservation_) {
    const uLong head = crc32_combine(reservation_->crc_before, *reservation_->crc,
                                     static_cast<z_off_t>(reservation_->size));
    crc = static_cast<std::uint32_t>(crc32_combine(head, crc_, static_cast<z_off_t>(length_)));
    length += reservation_->length_before + reservation_->size;
  }
  std::array<unsigned char, 8> trailer;
  put_le32(trailer.data(), crc);
  put_le32(trailer.data() + 4, static_cast<std::uint32_t>(length));  // the length modulo 2^32
  ZV_TRY(write_all(trailer.data(), trailer.size()));
  // The descriptor is released first so that it is not closed twice. A close error counts, as a
  // delayed write error may appear only here.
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
    // A full output buffer may mean that more is waiting, so the loop goes on until space is left
    // over, or until the stream's end when finishing. If the output just filled the buffer, the
    // extra call makes no progress and returns Z_BUF_ERROR, which is harmless.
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
    // Kept in step with the file position even when a write is short; reserve relies on it.
    file_offset_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::unique_ptr<GzipFileReader>> GzipFileReader::open(const std::filesystem::path& path) {
  return over(ZV_TRY(open_regular_file(path)));
}

Result<std::unique_ptr<GzipFileReader>> GzipFileReader::over(UniqueFd fd, int copy_to) {
  std::unique_ptr<GzipFileReader> owned(new GzipFileReader());
  GzipFileReader& r = *owned;
  r.fd_ = std::move(fd);
  struct stat st;
  if (::fstat(r.fd_.get(), &st) != 0) return fail(last_io_error());
  // Reading starts at the descriptor's current position, or at 0 when it has none.
  const off_t at = std::max<off_t>(::lseek(r.fd_.get(), 0, SEEK_CUR), 0);
  r.start_ = r.file_at_ = r.buffer_offset_ = r.member_end_ = r.copied_ =
      static_cast<std::uint64_t>(at);
  // The end is fixed here, so bytes appended later are not read.
  r.file_end_ = std::max(static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)), r.start_);
  r.copy_to_ = copy_to;
  // 15 window bits + 16: a gzip wrapper only (no zlib or raw deflate data).
  if (inflateInit2(&r.stream_, 15 + 16) != Z_OK) {
    return fail(gzip_error("cannot start the gzip stream"));
  }
  r.stream_open_ = true;
  r.stream_.next_in = r.buffer_.data();
  r.stream_.avail_in = 0;
  return owned;
}

GzipFileReader::~GzipFileReader() {
  if (stream_open_) inflateEnd(&stream_);
}

// Copies the input from `copied_` up to `upto`, placed relative to where reading began. With
// start_ 100, buffer_offset_ 140, copied_ 150 and upto 180, 30 bytes from buffer index 10 go to
// offset 50. A negative `copy_to_` turns copying off.
VoidResult GzipFileReader::copy_input(std::uint64_t upto) {
  if (copy_to_ < 0 || upto <= copied_) return {};
  // Input leaves the buffer only through refill, which copies it first.
  const unsigned char* from = buffer_.data() + (copied_ - buffer_offset_);
  std::size_t size = static_cast<std::size_t>(upto - copied_);
  while (size > 0) {
    const ssize_t n = ::pwrite(copy_to_, from, size, static_cast<off_t>(copied_ - start_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    from += n;
    size -= static_cast<std::size_t>(n);
    copied_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Moves unread input to the front and reads more behind it; false means that nothing could be
// added. With buffer_offset_ 1000, 300 bytes used and 5 left, the 5 move to the front and
// buffer_offset_ becomes 1300. The copy comes first, because the move overwrites used bytes.
Result<bool> GzipFileReader::refill() {
  ZV_TRY(copy_input(member_input_end()));
  const std::uint64_t consumed = input_offset() - buffer_offset_;
  if (stream_.avail_in > 0 && stream_.next_in != buffer_.data()) {
    std::memmove(buffer_.data(), stream_.next_in, stream_.avail_in);
  }
  stream_.next_in = buffer_.data();
  buffer_offset_ += consumed;
  const std::size_t room =
      std::min<std::uint64_t>(buffer_.size() - stream_.avail_in, file_end_ - file_at_);
  if (room == 0) return false;
  while (true) {
    const ssize_t n =
        ::pread(fd_.get(), buffer_.data() + stream_.avail_in, room, static_cast<off_t>(file_at_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    if (n == 0) {  // the file is shorter than it was
      file_end_ = file_at_;
      return false;
    }
    stream_.avail_in += static_cast<uInt>(n);
    file_at_ += static_cast<std::uint64_t>(n);
    return true;
  }
}

// Jumps over a sparse stretch of padding without reading it. The caller must have used up the
// buffer, since its contents are given up here.
VoidResult GzipFileReader::skip_hole() {
  ZV_TRY(copy_input(member_end_));
  const off_t data = ::lseek(fd_.get(), static_cast<off_t>(file_at_), SEEK_DATA);
  std::uint64_t next = file_at_;
  if (data >= 0) {
    next = static_cast<std::uint64_t>(data);
  } else if (errno == ENXIO) {
    next = file_end_;  // a hole to the end
  }                    // else: holes are not told apart here, and every byte is read
  // Keeps the jump from going backwards or past the end fixed at opening.
  next = std::min(std::max(next, file_at_), file_end_);
  // The buffer is used up: it starts again where the reading goes on.
  buffer_offset_ = file_at_ = next;
  stream_.next_in = buffer_.data();
  return {};
}

// Returns true with the next member's first bytes in the buffer, false at the end of the file
// after at least one member. An empty file is therefore an error, not an empty result.
Result<bool> GzipFileReader::start_member() {
  if (read_a_member_) {
    // A member follows the one before at once; zero bytes (a tape's blocking) only pad the end.
    bool padded = false;
    while (true) {
      Bytef* const end = stream_.next_in + stream_.avail_in;
      Bytef* const first =
          std::find_if(stream_.next_in, end, [](unsigned char c) { return c != 0; });
      if (first != stream_.next_in) padded = true;
      stream_.avail_in -= static_cast<uInt>(first - stream_.next_in);
      stream_.next_in = first;
      if (stream_.avail_in > 0) break;
      // Only after a zero byte has been seen, so a file without padding costs no seek.
      if (padded) ZV_TRY(skip_hole());
      if (!ZV_TRY(refill())) return false;
    }
    if (padded) return fail(gzip_error("not gzip data"));
  }
  // Checked here, so that any other file (a plain tar included) is refused as not gzip.
  while (stream_.avail_in < 2) {
    if (!ZV_TRY(refill())) break;
  }
  if (stream_.avail_in < 2 || stream_.next_in[0] != 0x1f || stream_.next_in[1] != 0x8b) {
    return fail(gzip_error("not gzip data"));
  }
  return true;
}

// Fills `out` across member borders as far as it can; 0 means the end, or a capacity of 0.
Result<std::size_t> GzipFileReader::read(unsigned char* out, std::size_t capacity) {
  if (finished_ || capacity == 0) return 0;
  const auto asked = static_cast<uInt>(std::min<std::size_t>(capacity, 1u << 30));
  stream_.next_out = out;
  stream_.avail_out = asked;
  while (stream_.avail_out > 0) {
    if (at_member_start_) {
      if (!ZV_TRY(start_member())) {
        // Only input up to the last member's end is copied, so padding after it is left out.
        ZV_TRY(copy_input(member_end_));
        finished_ = true;
        break;
      }
      at_member_start_ = false;
    }
    // Input that runs out inside a member means the file is cut short, unlike at a member's start.
    if (stream_.avail_in == 0 && !ZV_TRY(refill())) {
      return fail(gzip_error("unexpected end of gzip data"));
    }
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // The member's trailer matched its data; another member or the end of the file follows.
      if (inflateReset(&stream_) != Z_OK) return fail(gzip_error("gzip stream error"));
      // The reset leaves the unread input in place, so this is the offset just after the trailer.
      member_end_ = input_offset();
      at_member_start_ = true;
      read_a_member_ = true;
      continue;
    }
    // Z_BUF_ERROR only says that no progress was possible; the next round refills.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(gzip_error(stream_.msg != nullptr ? stream_.msg : "invalid gzip data"));
    }
  }
  return asked - stream_.avail_out;
}

// Discards the data, but still has each remaining member checked against its trailer and the input
// copy completed.
VoidResult GzipFileReader::read_to_end() {
  std::array<unsigned char, kReadBuffer> sink;
  while (true) {
    if (ZV_TRY(read(sink.data(), sink.size())) == 0) return {};
  }
}

}  // namespace zv
