// A file written under a temporary name in the folder of its final name and renamed onto it only
// once it is complete and on disk: a reader of the final name sees the earlier file or the whole
// new one, never a part, and a write that fails leaves nothing behind.
#pragma once

#include <filesystem>

#include "error.hpp"

namespace zv {

class PendingFile {
 public:
  // The temporary name is ".<uuid>.tmp" in `folder`, so it never meets a name that a finished
  // file has. Nothing is created here.
  explicit PendingFile(const std::filesystem::path& folder);
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~PendingFile();

  const std::filesystem::path& path() const { return path_; }

  // Flushes the temporary file's data to disk, then renames it onto `final_path` (replacing what
  // was there). On failure the temporary file is still removed by the destructor.
  VoidResult commit(const std::filesystem::path& final_path);

 private:
  std::filesystem::path path_;
  bool committed_ = false;
};

}  // namespace zv
