// The most bytes one fs_read answers. The answer is one JSON line built whole while the bytes are
// still held: base64 makes the content 4/3 of the file, and a text of control bytes up to six
// times (each written as \u00XX), with room for the line to grow. At this bound the engine stays
// under 2 GB even then; a file that holds more is refused, however its size is reported.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace zv {

inline constexpr std::uint64_t kReadLimitBytes = 128 * 1024 * 1024;

// -32600 "File too large to read: <path> (fs_read answers at most 134217728 bytes)", `path` as
// the client sent it.
ZevirodevError read_too_large_error(std::string_view path);

}  // namespace zv
