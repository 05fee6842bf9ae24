// The line-diff core shared by the engine's two diff printers: a minimal edit script between two
// sequences of lines, and the grouping of that script into hunks with context. Splitting text into
// lines and printing belong to each caller, since their line and header rules differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zv::line_diff {

enum class Edit : std::uint8_t { Keep, Delete, Insert };

// A shortest edit script turning `old_lines` into `new_lines` (lines compare byte for byte).
// Keep advances both sides, Delete the old one, Insert the new one. Within every run of changes
// all Delete entries come before all Insert entries.
std::vector<Edit> edit_script(const std::vector<std::string_view>& old_lines,
                              const std::vector<std::string_view>& new_lines);

// The same over lines already mapped to integer ids (equal lines, equal ids).
std::vector<Edit> edit_script_ids(const std::vector<std::uint32_t>& old_ids,
                                  const std::vector<std::uint32_t>& new_ids);

// One group of changes with its context: script entries [begin, end), and the 0-based index of
// the first old and new line it covers with the number of old and new lines in it.
struct Hunk {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t old_start = 0;
  std::size_t old_count = 0;
  std::size_t new_start = 0;
  std::size_t new_count = 0;
};

// Groups the changes of `script` with `context` unchanged lines on each side; changes separated
// by at most 2 * context unchanged lines share one hunk. A script without changes has no hunk.
std::vector<Hunk> group_hunks(const std::vector<Edit>& script, std::size_t context = 3);

}  // namespace zv::line_diff
