// Repository failures reach the client under the database layer's fixed
// execute-returned-results text, whatever their cause: a method hands on what failed, never the
// repository's own wording.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "storage/sqlite.hpp"

namespace zv {

template <class T>
std::expected<T, SqliteError> masked(Result<T> result) {
  if (!result) return std::unexpected(SqliteError::execute_returned_results());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace zv
