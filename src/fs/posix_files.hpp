// The file-system calls of the file operations, made directly on POSIX so that a failure
// carries the kernel's errno, on what the resolution of the path landed on (resolved_path.hpp):
// an open folder and the name of an entry in it. A look or a read lets the kernel follow a link
// as the last name from that folder (so a dangling link is missing and a link to a folder is a
// folder); a change is made on an entry that the resolution already followed.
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

// What a look or a read acts on: `name` resolved by the kernel from the folder `dir` (AT_FDCWD:
// the name as it stands), a link as its last name followed unless a read refuses it; "." is the
// folder itself. Made from either resolution, which must outlive it.
struct At {
  At(const ResolvedPath& entry);  // the entry, or its folder when the name is empty
  At(const LookPath& path);
  int dir;
  const char* name;
};

// What stat() finds at the entry, a link followed: a FIFO, socket or device node (or a link to
// one) is Special.
enum class FileKind { Missing, Regular, Directory, Special };
FileKind kind_of(At at);

// Whether a link as the entry's name is followed when it is opened: a read follows it, as open()
// of the path would; a write's entry was followed by its resolution, and one put there since is
// refused (ELOOP).
enum class LastLink { Follow, Refuse };

// The entry's bytes. Regular files only, opened without waiting: a folder fails with EISDIR,
// anything else as not a regular file (named `shown`). None when the file holds more than
// `max_bytes`: judged by its size before a byte is read, and counted while reading, so a file
// that reports size 0 (as /proc files do) or grows stops there.
Result<std::optional<std::string>> read_entry(At at, const std::filesystem::path& shown,
                                              std::uint64_t max_bytes, LastLink link);
// The old text of a file about to change, and which file it was read from (as the open file's
// stat gave it before a byte was read), for a replacement that must find that file still there.
// Read like read_entry, and also stopped once it passes the size the file reported when opened
// by more than one read buffer, so a file that keeps giving bytes (a /proc file of endless
// content) costs a few reads and gives no text. A read stopped while the file's own stat shows
// it changed (a log another process appends to) is a file that changed while it was read, not
// one too large: its text is unknown, and `file` no longer names what stands there.
struct OldText {
  std::optional<std::string> bytes;  // none: more than the bound, or changed_while_read
  FileIdentity file;
  bool changed_while_read = false;  // no bytes because the file grew while it was read
};
Result<OldText> read_old_text(At at, const std::filesystem::path& shown, std::uint64_t max_bytes,
                              LastLink link);
// Whether the entry `at.name` of the folder `at` exists, a link there not followed (the folder
// itself when the name is empty).
bool entry_exists(const ResolvedPath& at);
// The entry `at.name` of the folder `at` given the bytes `bytes`, whole or not at all (see
// util/file_replacement.hpp): written aside and put at the name, with the old file's mode,
// owner and extended attributes (its access list among them); a new file is 0666 less umask. The
// name is never followed (a link put there since it was resolved fails with ELOOP), the open never
// waits, and anything but a regular file (named `shown` in the error) is refused before a byte is
// written. A path that names a folder is a folder: EISDIR. A file with other hard links is
// rewritten in place, so that every name sees the new bytes (see rewrite_in_place); so is a file
// whose owner and group (see may_give_owner) or attributes a new file cannot take, one this
// process may not read, and one in a folder that keeps its names (see folder_keeps_its_names). A
// file capability is never given to the new bytes.
VoidResult write_file(const ResolvedPath& at, const std::filesystem::path& shown,
                      std::string_view bytes);
// The same over a file that must be `expected` (as a stat of it gave) until the new bytes take
// its place; else nothing is written and the answer is Changed (also when the name is gone).
Result<Replaced> write_file_if_unchanged(const ResolvedPath& at, const std::filesystem::path& shown,
                                         std::string_view bytes, const FileIdentity& expected);
// unlinkat() of the entry itself: a link is removed, not followed, and a directory, even an empty
// one, is refused by the kernel.
VoidResult remove_file(const ResolvedPath& at);

// One entry of a listing: `shown` joined with its name, and whether it is a folder (a link
// followed).
struct ListedEntry {
  std::filesystem::path path;
  bool is_directory = false;
};
// The entries of the folder the entry names (a link followed), in readdir order, without "." and
// "..".
Result<std::vector<ListedEntry>> list_dir(At at, const std::filesystem::path& shown);

}  // namespace zv::posix_files
