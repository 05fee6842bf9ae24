#include "mutation/change_set_limit.hpp"

#include <fmt/core.h>

#include "util/utf8.hpp"

namespace zv {

namespace {
// Two ids (36 bytes each), the operation word (at most 6), the stored time (at most 35) and the
// record header (at most 9 bytes for each of the 8 columns and its own length), rounded up.
constexpr std::uint64_t kRowOverheadBytes = 256;
}  // namespace

std::uint64_t ChangeSetLimit::text_budget(const std::filesystem::path& file) const {
  // The path is stored as the tracker stores it, ill-formed bytes replaced.
  const std::uint64_t fixed = kRowOverheadBytes + lossy_utf8_size(file.native());
  return row_bytes_ > fixed ? row_bytes_ - fixed : 0;
}

ZevirodevError too_large_to_patch_error(std::string_view path, const ChangeSetLimit& limit) {
  return ZevirodevError::InvalidOperation(
      fmt::format("File too large to patch: {} (a change set stores at most {} bytes)", path,
                  limit.row_bytes()));
}

}  // namespace zv
