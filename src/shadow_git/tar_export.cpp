#include "shadow_git/tar_export.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/snapshot_diff.hpp"
#include "shadow_git/tree_builder.hpp"
#include "shadow_git/tree_names.hpp"

namespace zv {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameField = 100;

// Octal digits of `value`, zero-padded to `width`.
std::string octal(std::uint64_t value, int width) { return fmt::format("{:0{}o}", value, width); }

std::string header_block(std::string_view name, std::uint64_t size, char typeflag) {
  std::string h(kBlock, '\0');
  h.replace(0, name.size(), name);  // callers keep names within 100 bytes
  h.replace(100, 8, std::string_view("0000644\0", 8));
  // uid and gid (108 to 123) stay NUL bytes.
  h.replace(124, 12, octal(size, 11) + '\0');
  h.replace(136, 12, std::string_view("00000000000\0", 12));
  h[156] = typeflag;
  // linkname (157 to 256) stays NUL.
  h.replace(257, 8, std::string_view("ustar  \0", 8));
  // uname, gname and the device numbers stay NUL.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  h.replace(148, 8, octal(sum, 6) + '\0' + ' ');
  return h;
}

std::size_t padding_for(std::uint64_t size) {
  return static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
}

// At most 100 bytes of `path`, cut back so that no UTF-8 character is split.
std::string_view name_field_prefix(std::string_view path) {
  if (path.size() <= kNameField) return path;
  std::size_t cut = kNameField;
  while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
  return path.substr(0, cut);
}

// A file being written through a gzip stream with a fixed header (no name, time 0, OS 255).
// zlib's stream state points back at its z_stream, so a writer never moves once created.
class GzipFileWriter {
 public:
  static Result<std::unique_ptr<GzipFileWriter>> create(const std::filesystem::path& path) {
    std::unique_ptr<GzipFileWriter> owned(new GzipFileWriter());
    GzipFileWriter& w = *owned;
    w.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (w.fd_ < 0) return fail(last_io_error());
    if (deflateInit2(&w.stream_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail(ZevirodevError::Io(IoError::custom("cannot start the gzip stream")));
    }
    w.stream_open_ = true;
    w.header_ = gz_header{};
    w.header_.time = 0;
    w.header_.os = 255;
    if (deflateSetHeader(&w.stream_, &w.header_) != Z_OK) {
      return fail(ZevirodevError::Io(IoError::custom("cannot set the gzip header")));
    }
    return owned;
  }

  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;
  ~GzipFileWriter() {
    if (stream_open_) deflateEnd(&stream_);
    if (fd_ >= 0) ::close(fd_);
  }

  VoidResult write(std::string_view bytes) { return pump(bytes, Z_NO_FLUSH); }
  VoidResult write_zeros(std::size_t count) {
    static const std::array<char, kBlock * 2> zeros{};
    while (count > 0) {
      const std::size_t n = std::min(count, zeros.size());
      ZV_TRY(write(std::string_view(zeros.data(), n)));
      count -= n;
    }
    return {};
  }

  // Writes the trailer and closes the file.
  VoidResult finish() {
    ZV_TRY(pump({}, Z_FINISH));
    deflateEnd(&stream_);
    stream_open_ = false;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(last_io_error());
    return {};
  }

 private:
  GzipFileWriter() = default;

  VoidResult pump(std::string_view in, int flush) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    std::array<unsigned char, 1 << 16> out;
    while (true) {
      stream_.next_out = out.data();
      stream_.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&stream_, flush);
      if (rc == Z_STREAM_ERROR) {
        return fail(ZevirodevError::Io(IoError::custom("gzip stream error")));
      }
      ZV_TRY(write_all(out.data(), out.size() - stream_.avail_out));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : stream_.avail_out != 0) return {};
    }
  }

  VoidResult write_all(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_io_error());
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }

  int fd_ = -1;
  z_stream stream_{};
  bool stream_open_ = false;
  gz_header header_{};
};

}  // namespace

std::string tar_entry_headers(std::string_view path, std::uint64_t size) {
  if (path.size() <= kNameField) return header_block(path, size, '0');
  std::string out = header_block("././@LongLink", path.size() + 1, 'L');
  out.append(path);
  out.push_back('\0');
  out.append(padding_for(path.size() + 1), '\0');
  out += header_block(name_field_prefix(path), size, '0');
  return out;
}

Result<std::size_t> write_tree_as_tar_gz(const ShadowRepository& repo, const std::string& tree_id,
                                         const std::filesystem::path& output) {
  const git_oid id = ZV_TRY(git::parse_tree_id(tree_id));
  return repo.with_repo([&](git_repository* r) -> Result<std::size_t> {
    const auto paths = ZV_TRY(list_tree_files(r, id));
    const auto tree = ZV_TRY(lookup_tree(r, id));
    for (const auto& path : paths) {
      // Paths with empty, "." or ".." components (possible in trees received from elsewhere)
      // would let an extractor write outside its destination.
      if (!has_only_named_components(path)) {
        return fail(ZevirodevError::InvalidOperation("Invalid path in tree: " + path));
      }
    }

    const auto out = ZV_TRY(GzipFileWriter::create(output));
    for (const auto& path : paths) {
      const auto bytes = ZV_TRY(read_blob_at_path(r, tree.get(), path));
      ZV_TRY(out->write(tar_entry_headers(path, bytes.size())));
      ZV_TRY(out->write(bytes));
      ZV_TRY(out->write_zeros(padding_for(bytes.size())));
    }
    ZV_TRY(out->write_zeros(2 * kBlock));
    ZV_TRY(out->finish());
    return paths.size();
  });
}

}  // namespace zv
