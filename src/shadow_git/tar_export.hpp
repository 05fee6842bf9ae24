// The tar.gz archive of a snapshot tree: one regular-file entry per file of the tree, in listing
// order, in the GNU tar layout (long paths through "././@LongLink" entries), with fixed modes
// and times so that the same tree always gives the same bytes, compressed as a gzip stream that
// names no file, time or operating system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"
#include "shadow_git/shadow_repository.hpp"

namespace zv {

// Headers, and the entry data they pad, come in blocks of this size.
inline constexpr std::size_t kTarBlockSize = 512;

// How a header's checksum field is written: snapshot archives use six digits, NUL and a space
// (as GNU tar does), unified bundles seven digits and a NUL.
enum class TarChecksumForm { SixDigitsNulSpace, SevenDigitsNul };

// One 512-byte GNU header: `name` (at most 100 bytes), mode 0644, time 0, owner, group, link and
// device fields NUL, magic "ustar  ", and the checksum in `form`.
std::string tar_header_block(std::string_view name, std::uint64_t size, char typeflag,
                             TarChecksumForm form);

// The zero bytes that pad `size` bytes of entry data to a whole 512-byte block.
std::size_t tar_padding_for(std::uint64_t size);

// The header block(s) that precede the data of a file entry at `path` holding `size` bytes: one
// 512-byte header, or for a path over 100 bytes a long-name header, its data block(s) and then
// the entry's own header.
std::string tar_entry_headers(std::string_view path, std::uint64_t size);

// Writes every file of the tree `tree_id` into a gzip-compressed tar file at `output` (created or
// truncated) and returns the number of files written. A missing tree, or one holding a path that
// an extractor could place outside its destination, fails before the file is created; a later
// failure leaves the partly written file behind.
Result<std::size_t> write_tree_as_tar_gz(const ShadowRepository& repo, const std::string& tree_id,
                                         const std::filesystem::path& output);

}  // namespace zv
