#pragma once

#include <filesystem>
#include <system_error>

#include "error.hpp"

namespace zv {

// Creates the directory with its missing parents (0777 before the umask); one that already
// exists is fine.
inline VoidResult make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ZevirodevError::IoErrno(ec.value()));
  return {};
}

}  // namespace zv
