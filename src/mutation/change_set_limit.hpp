// How much text one change set can hold. Its row is stored as one SQLite record, and SQLite
// refuses a record longer than the connection's length limit (SQLITE_LIMIT_LENGTH, 1,000,000,000
// bytes in the library the engine links): the old text, the new text and the diff together,
// with the row's other columns, must stay within it. A text that does not fit is stored as NULL
// rather than failing the change it describes after that change was made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace zv {

inline constexpr std::uint64_t kChangeSetRowBytes = 1'000'000'000;

class ChangeSetLimit {
 public:
  constexpr ChangeSetLimit() = default;
  // A smaller row, for tests that show the rule without gigabytes of text.
  constexpr explicit ChangeSetLimit(std::uint64_t row_bytes) : row_bytes_(row_bytes) {}

  std::uint64_t row_bytes() const { return row_bytes_; }
  // The bytes the texts of one row for `file` may hold together: the row less its other columns
  // (the path as stored, two ids, the operation word, the time) and the record's header.
  std::uint64_t text_budget(const std::filesystem::path& file) const;

 private:
  std::uint64_t row_bytes_ = kChangeSetRowBytes;
};

// -32600 "File too large to patch: <path> (a change set stores at most <n> bytes)", `path` as the
// client sent it: a patch is refused before anything when its file or its result would not fit.
ZevirodevError too_large_to_patch_error(std::string_view path, const ChangeSetLimit& limit);

}  // namespace zv
