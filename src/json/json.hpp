// The JSON value types. Json objects are std::maps, so members come out in byte order of their
// keys; OrderedJson keeps insertion order for records written whole in declaration order.
#pragma once

#include <nlohmann/json.hpp>

namespace zv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace zv
