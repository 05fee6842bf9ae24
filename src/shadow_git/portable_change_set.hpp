// What changed from one tree to another as plain data (paths and whole file contents) that can
// be applied to the base tree's files without the target tree being present.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "shadow_git/shadow_repository.hpp"

namespace zv {

enum class FileChangeKind : std::uint8_t { Added = 0, Modified = 1 };

struct FileChange {
  std::string path;
  // The file's whole new content as the blob's bytes, unaltered, so that a file that is not
  // UTF-8 reaches the merged tree byte for byte.
  std::string content;
  FileChangeKind kind = FileChangeKind::Added;
};

struct PortableChangeset {
  std::string base_tree;             // as passed in
  std::vector<FileChange> changes;   // every Added entry, then every Modified one
  std::vector<std::string> deleted;  // paths in the base only
};

Result<PortableChangeset> generate_portable_changeset(const ShadowRepository& repo,
                                                      const std::string& base,
                                                      const std::string& target);

}  // namespace zv
