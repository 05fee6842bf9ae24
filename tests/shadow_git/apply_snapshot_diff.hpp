// Applies a snapshot diff text to the old text as a patch program would: every hunk at the
// position its header names, its context and "-" lines checked against the old text, and the
// "\ No newline at end of file" marker taking the line feed off the line before it. Gives the new
// text, or what did not fit.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zv::snapshot_diff_check {

// Lines end after "\n", as the snapshot printer splits them; a last line may lack it.
inline std::vector<std::string_view> lf_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Reads "S,C" or "S" (one line) into a 0-based start and a count; an empty range names the line
// before it.
inline bool read_range(std::string_view text, std::size_t& start, std::size_t& count) {
  const auto comma = text.find(',');
  start = std::stoul(std::string(text.substr(0, comma)));
  count = comma == std::string_view::npos ? 1 : std::stoul(std::string(text.substr(comma + 1)));
  if (count > 0) {
    if (start == 0) return false;
    --start;
  }
  return true;
}

struct Entry {
  char sign;
  std::string line;
};

inline std::expected<std::string, std::string> apply(std::string_view old_text,
                                                     std::string_view diff) {
  if (diff.empty()) return std::string(old_text);
  const auto printed = lf_lines(diff);
  if (printed.size() < 2 || !printed[0].starts_with("--- ") || !printed[1].starts_with("+++ ")) {
    return std::unexpected("no header lines");
  }
  const auto old_lines = lf_lines(old_text);
  std::string out;
  std::size_t old_at = 0, new_count = 0, at = 2;
  while (at < printed.size()) {
    const std::string_view header = printed[at++];
    if (!header.starts_with("@@ -") || !header.ends_with(" @@\n")) {
      return std::unexpected("not a hunk header: " + std::string(header));
    }
    const auto ranges = header.substr(4, header.size() - 8);
    const auto plus = ranges.find(" +");
    if (plus == std::string_view::npos) return std::unexpected("bad ranges");
    std::size_t old_start, old_count, new_start, new_count_in_hunk;
    if (!read_range(ranges.substr(0, plus), old_start, old_count) ||
        !read_range(ranges.substr(plus + 2), new_start, new_count_in_hunk)) {
      return std::unexpected("bad range in " + std::string(header));
    }

    std::vector<Entry> entries;
    for (; at < printed.size() && !printed[at].starts_with("@@"); ++at) {
      const std::string_view line = printed[at];
      if (line.starts_with("\\")) {
        if (entries.empty() || entries.back().line.empty()) return std::unexpected("stray marker");
        entries.back().line.pop_back();
        continue;
      }
      if (line.empty() || (line[0] != ' ' && line[0] != '-' && line[0] != '+')) {
        return std::unexpected("bad hunk line: " + std::string(line));
      }
      entries.push_back({line[0], std::string(line.substr(1))});
    }

    if (old_start < old_at || old_start > old_lines.size()) {
      return std::unexpected("hunk out of order: " + std::string(header));
    }
    for (; old_at < old_start; ++old_at, ++new_count) out.append(old_lines[old_at]);
    if (new_count != new_start) return std::unexpected("new start off in " + std::string(header));
    std::size_t olds = 0, news = 0;
    for (const auto& e : entries) {
      if (e.sign != '+') {
        if (old_at >= old_lines.size() || old_lines[old_at] != e.line) {
          return std::unexpected("old line does not match in " + std::string(header));
        }
        ++old_at, ++olds;
      }
      if (e.sign != '-') out.append(e.line), ++new_count, ++news;
    }
    if (olds != old_count || news != new_count_in_hunk) {
      return std::unexpected("counts off in " + std::string(header));
    }
  }
  for (; old_at < old_lines.size(); ++old_at) out.append(old_lines[old_at]);
  return out;
}

}  // namespace zv::snapshot_diff_check
