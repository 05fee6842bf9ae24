// The id git gives the empty tree: every empty workspace snapshots to it.
#pragma once

#include <string>

namespace zv::testing_support {

inline const std::string kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

}  // namespace zv::testing_support
