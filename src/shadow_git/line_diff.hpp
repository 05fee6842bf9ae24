// The line-diff core shared by the engine's two diff printers: an edit script between two
// sequences of lines, and the grouping of that script into hunks with context. Splitting text into
// lines and printing belong to each caller, since their line and header rules differ.
//
// The script comes from the divide-and-conquer search for the middle snake over the lines that
// occur on both sides, after the common head and tail are cut off. Each middle-snake search is
// bounded: past a number of rounds of about the square root of the line count (never fewer than
// 256) it splits at the furthest points reached instead of where the two halves of a shortest
// path meet. Within the bound the script is a shortest one; past it, for texts far apart such as a
// file whose lines were reordered, it may be longer than the shortest, but the cost stays near
// linear in the file and the script still turns the old lines into the new ones exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zv::line_diff {

enum class Edit : std::uint8_t { Keep, Delete, Insert };

// An edit script turning `old_lines` into `new_lines` (lines compare byte for byte), a shortest
// one unless a search reached its bound. Keep advances both sides, Delete the old one, Insert the
// new one. Within every run of changes all Delete entries come before all Insert entries.
std::vector<Edit> edit_script(const std::vector<std::string_view>& old_lines,
                              const std::vector<std::string_view>& new_lines);

// The same over lines already mapped to integer ids (equal lines, equal ids).
std::vector<Edit> edit_script_ids(const std::vector<std::uint32_t>& old_ids,
                                  const std::vector<std::uint32_t>& new_ids);

// The same with the bound of each middle-snake search given as `max_cost` rounds (0 takes the
// default), so that the bounded search can be exercised on small inputs.
std::vector<Edit> edit_script_ids(const std::vector<std::uint32_t>& old_ids,
                                  const std::vector<std::uint32_t>& new_ids, std::size_t max_cost);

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
