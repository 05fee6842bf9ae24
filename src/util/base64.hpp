// Base64 with the standard alphabet and "=" padding. Encoding always pads; decoding accepts
// only canonical input and reports the first fault in the decoder's own words.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace zv::base64 {

std::string encode(std::string_view bytes);

// The decoded bytes, or the fault's text: "Invalid symbol {byte}, offset {i}.",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding" or "Invalid input length: {n}".
std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace zv::base64
