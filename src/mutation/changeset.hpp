// The two text functions of change sets: the simple line patch of fs_apply_patch and the diff
// text stored with a modification. The diff has no hunk headers, unlike the snapshot diff.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace zv::changeset {

// Applies a line patch: "+x" appends x and a line feed at the end of the text, "-x" erases the
// first occurrence of x anywhere; lines starting "+++", "---" or anything else are ignored.
// Each line acts on the text the earlier lines left. No input makes it fail.
Result<std::string> apply_patch(std::string_view content, std::string_view patch);

// "--- a/{path}\n+++ b/{path}\n" followed by the groups of a line diff (a shortest one unless its
// search reached its bound, see line_diff.hpp) with 3 lines of context, separated by one empty
// line; each line is a sign and the line with its terminator.
std::string generate_unified_diff(std::string_view old_text, std::string_view new_text,
                                  std::string_view path);

}  // namespace zv::changeset
