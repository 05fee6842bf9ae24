// The engine's JSON writer: compact text, with the number and string layout that every response,
// notification and record written whole shares. It never fails: a text that is not valid UTF-8
// is written through the lossy decoder.
#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zv {

// Compact JSON text of `value`. Json objects come out in byte order of their keys, OrderedJson
// objects in insertion order.
std::string write_json(const Json& value);
std::string write_json(const OrderedJson& value);

// The same text, appended to `out`.
void append_json(std::string& out, const Json& value);
void append_json(std::string& out, const OrderedJson& value);

// A string literal with its quotes: `"`, `\` and the short escapes \b \f \n \r \t, other bytes
// below 0x20 as \u00xx (lower-case hex); everything else, `/` and 0x7F included, raw.
void append_json_string(std::string& out, std::string_view text);

// The layout of a double: the shortest digits that read back to the same value, written as a
// decimal when 1e-5 <= |x| < 1e16 (integral values get ".0"), else as d.ddde<exp> with no "+" and
// no leading zeros in the exponent ("1e16", "1.5e-7"). -0.0 stays "-0.0"; non-finite values are
// written "null".
std::string format_double(double value);

}  // namespace zv
