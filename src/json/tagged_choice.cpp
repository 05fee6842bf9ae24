/*
 * Words the two length expectations for the array form of a variant.
 */
#include "json/tagged_choice.hpp"

#include <fmt/format.h>

namespace zv::tagged_detail {

std::string struct_variant_expected(std::string_view choice, std::string_view variant,
                                    std::size_t k) {
  return struct_with_elements(fmt::format("variant {}::{}", choice, variant), k);
}

std::string elements_in_sequence(std::size_t k) {
  // Exactly 1 is singular; 0 reads "0 elements in sequence".
  return fmt::format("{} element{} in sequence", k, k == 1 ? "" : "s");
}

}  // namespace zv::tagged_detail
