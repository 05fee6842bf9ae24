/*
 * Puts kReadLimitBytes itself into the refusal, so the text follows the bound when it changes.
 */
#include "fs/read_limit.hpp"

#include <fmt/core.h>

namespace zv {

ZevirodevError read_too_large_error(std::string_view path) {
  return ZevirodevError::InvalidOperation(fmt::format(
      "File too large to read: {} (fs_read answers at most {} bytes)", path, kReadLimitBytes));
}

}  // namespace zv
