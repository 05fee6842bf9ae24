// The engine's JSON text reader for whole documents (stored JSON text, files). Numbers keep the
// kind they were read as: a non-negative integer that fits 64 bits is unsigned, a negative one
// that fits is signed, anything else (fraction, exponent, larger integers, -0) is a double.
// A key given twice keeps its last value. Arrays and objects nest at most 127 deep. A failure
// carries the reader's message with the line and column where reading stopped.
#pragma once

#include <expected>
#include <string_view>

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

std::expected<Json, JsonError> read_json_text(std::string_view text);

// The same, but a key given twice in any object fails with "duplicate field `key`" (for
// documents in which a repeated member is an error).
std::expected<Json, JsonError> read_json_text_strict(std::string_view text);

}  // namespace zv
