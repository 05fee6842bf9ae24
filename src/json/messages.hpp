// The reader's message texts, in one place: the record readers, the request reader and any
// hand-written reader (a tagged params form, say) build their failures from these.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zv {

// A value nests deeper than the reader allows.
inline constexpr std::string_view kRecursionLimitMessage = "recursion limit exceeded";
// A text holds bytes that are not UTF-8 (stamped at the first such byte).
inline constexpr std::string_view kInvalidUtf8Message = "not valid UTF-8";

// How a found value is named in a type or value failure: `null`, boolean `true`, integer `5`,
// floating point `2.0` (in the writer's double layout), string "x" (with `"`, `\`, \t, \r, \n
// escaped and other control characters as \u{1b}), `sequence`, `map`.
std::string describe_found(const Json& value);
std::string describe_found_string(std::string_view text);

// "invalid type: <found>, expected <expected>"
std::string invalid_type_message(std::string_view found, std::string_view expected);
// The same with the found value described by describe_found.
std::string invalid_type_found(const Json& found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value_message(std::string_view found, std::string_view expected);
// "invalid length <n>, expected <expected>"
std::string invalid_length_message(std::size_t n, std::string_view expected);
// "struct <name> with <k> elements" ("with 1 element" when k is 1)
std::string struct_with_elements(std::string_view name, std::size_t k);
// "missing field `name`" and "duplicate field `name`"
std::string missing_field_message(std::string_view name);
std::string duplicate_field_message(std::string_view name);
// "unknown variant `w`, expected one of `a`, `b`, `c`" ("expected `a` or `b`" for two words,
// "expected `a`" for one).
std::string unknown_variant_message(std::string_view word, std::span<const std::string_view> words);

}  // namespace zv
