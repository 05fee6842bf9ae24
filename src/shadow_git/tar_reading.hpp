// A tar stream read by libarchive from the inflated members of a gzip file, entry by entry: the
// one reading that both the check of an archive and its unpack go through, so that an unpack
// reads the bytes the check read in the same way and meets no failure the check could have seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "process/unique_fd.hpp"

struct archive;
struct archive_entry;

namespace zv {

// "cannot unpack '<entry>' into '<destination>': <reason>", then ": <the errno's text>" when
// `err` is set.
ZevirodevError entry_failure(std::string_view destination, std::string_view entry,
                             std::string_view reason, int err = 0);

class TarGzReading {
 public:
  // Reads the gzip file open as `fd`; `archive_name` and `destination` are for messages. Fails
  // when the start is not gzip data or not a tar stream. With `copy_to`, the gzip members read
  // are copied there as they are read (GzipFileReader::over).
  static Result<std::unique_ptr<TarGzReading>> open(UniqueFd fd,
                                                    const std::filesystem::path& archive_name,
                                                    std::string destination, int copy_to = -1);
  TarGzReading(const TarGzReading&) = delete;
  TarGzReading& operator=(const TarGzReading&) = delete;
  ~TarGzReading();

  // The next entry's header, extension records (pax, GNU long names) consumed; null after the
  // last entry, once the rest of the gzip file (every member to its trailer) has been read.
  // What the entry before left of its body is read past on the way.
  Result<archive_entry*> next();

  // The current entry's body, block by block in archive order: bytes, size and offset in the file
  // (sparse holes lie between blocks). A block that cannot be read fails naming `entry`.
  using Block = std::function<VoidResult(const char* bytes, std::size_t size, std::int64_t offset)>;
  VoidResult body(std::string_view entry, const Block& block);

  archive* handle() const;
  const std::string& destination() const { return destination_; }

 private:
  struct Source;
  TarGzReading() = default;

  std::string destination_;
  std::unique_ptr<Source> source_;
  archive* archive_ = nullptr;
};

}  // namespace zv
