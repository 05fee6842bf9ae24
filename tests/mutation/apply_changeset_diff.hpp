// Checks a change-set diff text by applying it: the format has no line numbers, so each group
// (its context and "-" lines on the old side, its context and "+" lines on the new side) is
// placed wherever it fits, every line between groups is carried over unchanged, and the diff
// applies when some placement of all groups in order gives the new text exactly.
//
// The format cannot tell where a line without terminator ends when more text follows it, nor a
// line ending in a lone carriage return from one ending in CRLF before a group separator, so
// texts given here keep a missing terminator to the very last line of the diff and have no lone
// carriage returns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zv::changeset_diff_check {

// Lines end after LF, after CRLF or after a lone CR, as the change-set printer splits them.
inline std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

struct Group {
  std::vector<std::string_view> old_side;
  std::vector<std::string_view> new_side;
};

// The groups of a diff body (the text after the two header lines); false when it is malformed.
inline bool parse_groups(std::string_view body, std::vector<Group>& groups) {
  groups.clear();
  bool open = false;
  std::size_t at = 0;
  while (at < body.size()) {
    const char sign = body[at];
    if (sign == '\n') {
      if (!open) return false;
      open = false;
      ++at;
      continue;
    }
    if (sign != ' ' && sign != '-' && sign != '+') return false;
    if (!open) groups.emplace_back();
    open = true;
    std::size_t end = at + 1;
    while (end < body.size() && body[end] != '\n' && body[end] != '\r') ++end;
    if (end < body.size())
      end += (body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n') ? 2 : 1;
    const std::string_view line = body.substr(at + 1, end - at - 1);
    if (sign != '+') groups.back().old_side.push_back(line);
    if (sign != '-') groups.back().new_side.push_back(line);
    at = end;
  }
  return true;
}

inline bool lines_at(const std::vector<std::string_view>& text, std::size_t at,
                     const std::vector<std::string_view>& block) {
  if (at + block.size() > text.size()) return false;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (text[at + i] != block[i]) return false;
  }
  return true;
}

// Whether `diff` (headers included) turns `old_text` into `new_text`.
inline bool diff_turns(std::string_view old_text, std::string_view new_text,
                       std::string_view diff) {
  const auto header_end = diff.find('\n', diff.find('\n') + 1);
  if (header_end == std::string_view::npos) return false;
  std::vector<Group> groups;
  if (!parse_groups(diff.substr(header_end + 1), groups)) return false;
  const auto old_lines = text_lines(old_text);
  const auto new_lines = text_lines(new_text);

  // reachable[c]: old lines [0, c) are consumed by the groups placed so far, which leaves the new
  // side `shift` lines further along.
  std::vector<char> reachable(old_lines.size() + 1, 0);
  reachable[0] = 1;
  long shift = 0;
  const auto new_at = [&](std::size_t old_at) { return static_cast<long>(old_at) + shift; };
  const auto carried = [&](std::size_t old_at) {
    const long j = new_at(old_at);
    return old_at < old_lines.size() && j >= 0 && j < static_cast<long>(new_lines.size()) &&
           old_lines[old_at] == new_lines[static_cast<std::size_t>(j)];
  };
  for (const auto& group : groups) {
    std::vector<char> next(old_lines.size() + 1, 0);
    for (std::size_t c = 0; c <= old_lines.size(); ++c) {
      if (!reachable[c]) continue;
      // The group may start at any p from which the lines [c, p) carry over unchanged.
      for (std::size_t p = c;; ++p) {
        const long q = new_at(p);
        if (q >= 0 && lines_at(old_lines, p, group.old_side) &&
            lines_at(new_lines, static_cast<std::size_t>(q), group.new_side)) {
          next[p + group.old_side.size()] = 1;
        }
        if (!carried(p)) break;
      }
    }
    reachable = std::move(next);
    shift += static_cast<long>(group.new_side.size()) - static_cast<long>(group.old_side.size());
  }
  for (std::size_t c = 0; c <= old_lines.size(); ++c) {
    if (!reachable[c] || new_at(old_lines.size()) != static_cast<long>(new_lines.size())) continue;
    std::size_t p = c;
    while (p < old_lines.size() && carried(p)) ++p;
    if (p == old_lines.size()) return true;
  }
  return false;
}

}  // namespace zv::changeset_diff_check
