#include "mutation/changeset.hpp"

#include <fmt/format.h>

#include <vector>

#include "shadow_git/line_diff.hpp"

namespace zv::changeset {

namespace {

// Patch lines end at LF; a CR right before the LF goes with it. A last fragment keeps its CR.
std::vector<std::string_view> patch_lines(std::string_view patch) {
  std::vector<std::string_view> lines;
  while (!patch.empty()) {
    const auto lf = patch.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(patch);
      break;
    }
    auto line = patch.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    patch.remove_prefix(lf + 1);
  }
  return lines;
}

// Diff lines end after LF, after CRLF or after a lone CR; the terminator stays in the line.
std::vector<std::string_view> diff_lines(std::string_view text) {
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

}  // namespace

Result<std::string> apply_patch(std::string_view content, std::string_view patch) {
  std::string text(content);
  for (const auto line : patch_lines(patch)) {
    if (line.empty() || line.starts_with("+++")) continue;
    if (line.front() == '+') {
      text.append(line.substr(1));
      text.push_back('\n');
    } else if (line.starts_with("---")) {
      continue;
    } else if (line.front() == '-') {
      const auto needle = line.substr(1);
      if (needle.empty()) continue;
      if (const auto at = text.find(needle); at != std::string::npos) {
        text.erase(at, needle.size());
      }
    }
  }
  return text;
}

std::string generate_unified_diff(std::string_view old_text, std::string_view new_text,
                                  std::string_view path) {
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n", path, path);
  const auto old_lines = diff_lines(old_text);
  const auto new_lines = diff_lines(new_text);
  const auto script = line_diff::edit_script(old_lines, new_lines);
  const auto hunks = line_diff::group_hunks(script, 3);

  // Positions in both line lists at the start of each script entry are tracked as we go.
  std::size_t at = 0, old_at = 0, new_at = 0;
  bool first = true;
  for (const auto& hunk : hunks) {
    for (; at < hunk.begin; ++at) {
      if (script[at] != line_diff::Edit::Insert) ++old_at;
      if (script[at] != line_diff::Edit::Delete) ++new_at;
    }
    if (!first) out.push_back('\n');
    first = false;
    for (; at < hunk.end; ++at) {
      switch (script[at]) {
        case line_diff::Edit::Keep:
          out.push_back(' ');
          out.append(old_lines[old_at++]);
          ++new_at;
          break;
        case line_diff::Edit::Delete:
          out.push_back('-');
          out.append(old_lines[old_at++]);
          break;
        case line_diff::Edit::Insert:
          out.push_back('+');
          out.append(new_lines[new_at++]);
          break;
      }
    }
  }
  return out;
}

}  // namespace zv::changeset
