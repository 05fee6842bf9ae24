// Files opened through descriptors: the rule for paths holding a NUL byte (a C string would name
// a different, truncated file), an open for reading that never waits on what a path names, and a
// read to the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "process/unique_fd.hpp"

namespace zv {

bool has_nul_byte(std::string_view path);
// "path contains a NUL byte".
ZevirodevError nul_path_error();
// "'<path>' is not a regular file": a FIFO, socket or device whose content is never touched.
ZevirodevError not_regular_file_error(const std::filesystem::path& path);

// Opens `path` read-only and non-blocking (a FIFO or a device opens at once instead of waiting
// for a writer), with `extra_flags` such as O_NOFOLLOW, and takes regular files only: a
// directory fails with EISDIR, any other kind with its own Io error.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int extra_flags = 0);

// Every byte from the descriptor's position to its end.
Result<std::string> read_to_end(int fd);

// The same, or none once more than `max_bytes` exist: the count is kept while reading, so a file
// that reports no size or grows is stopped at the first read past the bound, and what was read
// is freed. `expected` (a size the caller knows) sizes the first allocation, never past the
// bound, and the text never holds room for more than the bound.
Result<std::optional<std::string>> read_at_most(int fd, std::uint64_t max_bytes,
                                                std::uint64_t expected = 0);

}  // namespace zv
