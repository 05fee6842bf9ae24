// Reading one request line into a JsonRpcRequest. The line must hold exactly one JSON text: an
// object with the members "jsonrpc" and "method" (strings), "params" (any value, null when
// missing) and "id" (any value, null meaning absent); other members are skipped, however deep
// they nest. An array is read by position (jsonrpc, method, params, id). Arrays and objects nest
// at most 127 levels, the request itself being the first. A line that is not UTF-8 fails at its
// first bad byte. Every failure carries the line and column where reading stopped.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  Json params;  // null when absent
  Json id;      // null when absent or null
};

std::expected<JsonRpcRequest, JsonError> read_request_line(std::string_view line);

}  // namespace zv
