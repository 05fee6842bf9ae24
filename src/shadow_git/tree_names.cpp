/*
 * Decides which path components coming from a tree may be written to disk. A path is cut at each
 * '/', and one rule is applied to the pieces until one fails; the two path checks differ only in
 * whether names read as ".git" are refused too.
 */
#include "shadow_git/tree_names.hpp"

#include <cctype>

namespace zv {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // `prefix` has to be lower case already, since only `text` is folded. The cast matters because
    // tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// What may follow ".git" or "git~1" and still name the same folder.
bool is_alias_tail(std::string_view rest) {
  if (rest.empty()) return true;
  // One such character is enough, whatever follows: ".git:x" is an alias, while ".git. x" is not,
  // as its tail must be blanks and dots throughout.
  if (rest.front() == ':' || rest.front() == '\\') return true;
  for (char c : rest) {
    if (c != ' ' && c != '.') return false;
  }
  return true;
}

// Empty pieces reach `ok` as well: "a//b" gives "a", "" and "b", "a/" ends with "", and an empty
// path is a single "". This is how doubled, leading and trailing slashes are refused.
template <class Predicate>
bool every_component(std::string_view path, Predicate ok) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!ok(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

bool is_dot_component(std::string_view name) { return name.empty() || name == "." || name == ".."; }

bool is_git_alias(std::string_view name) {
  for (std::string_view prefix : {std::string_view(".git"), std::string_view("git~1")}) {
    if (starts_with_ignoring_case(name, prefix) && is_alias_tail(name.substr(prefix.size()))) {
      return true;
    }
  }
  return false;
}

bool is_writable_tree_component(std::string_view name) {
  return !is_dot_component(name) && !is_git_alias(name);
}

bool is_writable_tree_path(std::string_view path) {
  return every_component(path, is_writable_tree_component);
}

bool has_only_named_components(std::string_view path) {
  return every_component(path, [](std::string_view part) { return !is_dot_component(part); });
}

}  // namespace zv
