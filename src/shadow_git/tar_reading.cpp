/*
 * Reads a gzip-compressed tar archive by having libarchive pull inflated bytes through a callback,
 * so libarchive only parses tar and never sees the compression. The caller opens a reading, then
 * alternates between taking the next header and, if it wants the data, streaming that entry's
 * body. The gzip reader and libarchive share one source object, which also keeps the first inflate
 * error, so that this error is reported in place of libarchive's wording of it.
 */
#include "shadow_git/tar_reading.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "shadow_git/gzip_stream.hpp"
#include "util/utf8.hpp"

namespace zv {

ZevirodevError entry_failure(std::string_view destination, std::string_view entry,
                             std::string_view reason, int err) {
  std::string text = fmt::format("cannot unpack '{}' into '{}': {}", lossy_utf8(entry),
                                 lossy_utf8(destination), reason);
  if (err != 0) text += fmt::format(": {}", std::strerror(err));
  return ZevirodevError::Io(IoError{err, std::move(text)});
}

// Feeds libarchive the inflated bytes of the gzip file, keeping the gzip reader's own error.
struct TarGzReading::Source {
  std::unique_ptr<GzipFileReader> gzip;
  std::optional<ZevirodevError> error;
  // Lent to libarchive without a copy, so it has to stay in place until the next read call.
  std::array<unsigned char, 64 * 1024> buffer{};

  static la_ssize_t read(archive* a, void* self, const void** out) {
    auto* source = static_cast<Source*>(self);
    auto got = source->gzip->read(source->buffer.data(), source->buffer.size());
    if (!got) {
      // The message goes in through "%s" because it may itself hold percent signs.
      archive_set_error(a, EIO, "%s", got.error().display().c_str());
      source->error = got.error();
      return -1;
    }
    *out = source->buffer.data();
    // Zero bytes tells libarchive that the input has ended.
    return static_cast<la_ssize_t>(*got);
  }
};

Result<std::unique_ptr<TarGzReading>> TarGzReading::open(UniqueFd fd,
                                                         const std::filesystem::path& archive_name,
                                                         std::string destination, int copy_to) {
  std::unique_ptr<TarGzReading> reading(new TarGzReading());
  reading->destination_ = std::move(destination);
  // On the heap because libarchive keeps its address for every later read.
  reading->source_ = std::make_unique<Source>();
  reading->source_->gzip = ZV_TRY(GzipFileReader::over(std::move(fd), copy_to));
  reading->archive_ = archive_read_new();
  archive* a = reading->archive_;
  if (a == nullptr) return fail(ZevirodevError::Io(IoError::custom("cannot start the tar reader")));
  archive_read_support_format_tar(a);
  // Lets a gzip file that inflates to nothing open as an archive without entries.
  archive_read_support_format_empty(a);
  Source& source = *reading->source_;
  if (archive_read_open(a, &source, nullptr, &Source::read, nullptr) != ARCHIVE_OK) {
    if (source.error) return fail(*source.error);
    const char* why = archive_error_string(a);
    return fail(ZevirodevError::Io(IoError::custom(
        fmt::format("cannot read '{}' as a tar archive: {}", lossy_utf8(archive_name.native()),
                    why != nullptr ? why : "unrecognised data"))));
  }
  return reading;
}

TarGzReading::~TarGzReading() {
  // Freed in the destructor body, while the source it points to still exists: members are
  // destroyed only afterwards.
  if (archive_ != nullptr) archive_read_free(archive_);
}

archive* TarGzReading::handle() const { return archive_; }

Result<archive_entry*> TarGzReading::next() {
  // An inflate error is final: once one is kept, every later call returns it.
  if (source_->error) return fail(*source_->error);
  archive_entry* e = nullptr;
  const int rc = archive_read_next_header(archive_, &e);
  if (rc == ARCHIVE_EOF) {
    // The tar reader stops at the end blocks, and may have met a failure reading past them that
    // it does not report: every member must end, with its trailer, for the archive to count.
    if (source_->error) return fail(*source_->error);
    ZV_TRY(source_->gzip->read_to_end());
    return nullptr;
  }
  // Result codes fall with severity (OK 0, WARN -20, FAILED -25, FATAL -30), so an entry with a
  // mere warning is still returned.
  if (rc < ARCHIVE_WARN) {
    if (source_->error) return fail(*source_->error);
    const char* why = archive_error_string(archive_);
    return fail(ZevirodevError::Io(IoError::custom(
        fmt::format("cannot read the archive for '{}': {}", lossy_utf8(destination_),
                    why != nullptr ? why : "unreadable tar data"))));
  }
  return e;
}

VoidResult TarGzReading::body(std::string_view entry, const Block& block) {
  while (true) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(archive_, &bytes, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) {
      const char* why = archive_error_string(archive_);
      return fail(entry_failure(destination_, entry,
                                why != nullptr ? why : "cannot read the entry's data"));
    }
    // The bytes belong to libarchive and last only until the next block is read, so the callback
    // must use or copy them before returning. Its failure ends the loop at once.
    ZV_TRY(block(static_cast<const char*>(bytes), size, offset));
  }
}

}  // namespace zv
