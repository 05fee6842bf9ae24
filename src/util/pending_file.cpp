#include "util/pending_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "process/unique_fd.hpp"
#include "util/uuid.hpp"

namespace zv {

PendingFile::PendingFile(const std::filesystem::path& folder)
    : path_(folder / ("." + new_uuid_v4() + ".tmp")) {}

PendingFile::~PendingFile() {
  if (!committed_) ::unlink(path_.c_str());
}

VoidResult PendingFile::commit(const std::filesystem::path& final_path) {
  {
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(last_io_error());
    // Without it a crash soon after the rename could leave the final name holding a file whose
    // blocks were never written.
    if (::fdatasync(fd.get()) != 0) return fail(last_io_error());
  }
  if (std::rename(path_.c_str(), final_path.c_str()) != 0) return fail(last_io_error());
  committed_ = true;
  return {};
}

}  // namespace zv
