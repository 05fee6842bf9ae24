// Names that a tree from elsewhere may not bring into the workspace. Trees travel between
// environments (bundles, archives, merges), so every component of a path that is about to be
// written is checked here first.
#pragma once

#include <string_view>

namespace zv {

// "", "." and "..": a component that would name the folder itself or step out of it.
bool is_dot_component(std::string_view name);

// A component that some file system reads as the repository folder ".git": any letter case,
// followed by nothing, only blanks and dots, or a ':' / '\' (a stream or a separator), and the
// short name "git~1" likewise. ".gitmodules", ".gitx" and "git~2" are ordinary names.
bool is_git_alias(std::string_view name);

// Neither of the above.
bool is_writable_tree_component(std::string_view name);

// Every '/'-separated component of `path` is writable (an empty path is not).
bool is_writable_tree_path(std::string_view path);

// Every component of `path` is a non-empty name other than "." and "..".
bool has_only_named_components(std::string_view path);

}  // namespace zv
