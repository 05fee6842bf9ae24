// The file-system calls of the file operations, made directly on POSIX so that a failure
// carries the kernel's errno; changes are made through a path resolved once (resolved_path.hpp).
// A path holding a NUL byte never reaches a system call: it would name a different (truncated)
// file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "fs/resolved_path.hpp"
#include "util/file_replacement.hpp"

namespace zv::posix_files {

// stat() follows links, so a dangling link is missing and a directory is present.
bool exists(const std::filesystem::path& path);
bool is_dir(const std::filesystem::path& path);
// What stat() finds: a FIFO, socket or device node (or a link to one) is Special.
enum class FileKind { Missing, Regular, Directory, Special };
FileKind kind_of(const std::filesystem::path& path);

// Regular files only, opened without waiting: anything else fails as not a regular file. None
// when the file holds more than `max_bytes`: judged by its size before a byte is read, and
// counted while reading, so a file that reports size 0 (as /proc files do) or grows stops there.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path,
                                             std::uint64_t max_bytes);
// The same for the entry `at.name` of the folder `at`, opened without following a link (named
// `shown` in the error); a folder, the folder itself (an empty name) included, fails with EISDIR.
Result<std::optional<std::string>> read_entry(const ResolvedPath& at,
                                              const std::filesystem::path& shown,
                                              std::uint64_t max_bytes);
// Whether the entry `at.name` of the folder `at` exists (the folder itself when the name is empty).
bool entry_exists(const ResolvedPath& at);
// The entry `at.name` of the folder `at` given the bytes `bytes`, whole or not at all (see
// util/file_replacement.hpp): written aside and put at the name, with the old file's mode and
// owner; a new file is 0666 less umask. The name is never followed (a link put there since it
// was resolved fails with ELOOP), the open never waits, and anything but a regular file (named
// `shown` in the error) is refused before a byte is written. A path that names a folder is a
// folder: EISDIR. A file with other hard links is rewritten in place, so that every name sees the
// new bytes (see rewrite_in_place).
VoidResult write_file(const ResolvedPath& at, const std::filesystem::path& shown,
                      std::string_view bytes);
// The same over a file that must be `expected` (as a stat of it gave) until the new bytes take
// its place; else nothing is written and the answer is Changed (also when the name is gone).
Result<Replaced> write_file_if_unchanged(const ResolvedPath& at, const std::filesystem::path& shown,
                                         std::string_view bytes, const FileIdentity& expected);
// unlinkat() of the entry itself: a link is removed, not followed, and a directory, even an empty
// one, is refused by the kernel.
VoidResult remove_file(const ResolvedPath& at);
// The entries' full paths in readdir order, without "." and "..".
Result<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& path);

}  // namespace zv::posix_files
