// The JSON-RPC 2.0 messages the engine writes: responses (with their error object) and
// notifications. Every response and notification is made through the constructors below; a
// message becomes one compact line with its members in the protocol's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;  // never set by the engine
};

struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<Json> result;
  std::optional<JsonRpcError> error;
  std::optional<Json> id;  // written as null when absent

  // `result` is present even when it is null.
  static JsonRpcResponse success(std::optional<Json> id, Json result);
  // (The constructor the protocol calls "error"; the name is taken by the member.)
  static JsonRpcResponse error_response(std::optional<Json> id, std::int64_t code,
                                        std::string message);
  // Code of the error's variant, its display text as the message.
  static JsonRpcResponse from_error(std::optional<Json> id, const ZevirodevError& error);

  // {"jsonrpc":"2.0","result":…,"id":…} or {"jsonrpc":"2.0","error":{…},"id":…}, plus "\n".
  std::string to_line() const;
};

struct JsonRpcNotification {
  std::string jsonrpc = "2.0";
  std::string method;
  Json params;

  static JsonRpcNotification create(std::string_view method, Json params);

  // {"jsonrpc":"2.0","method":…,"params":…}, plus "\n".
  std::string to_line() const;
};

}  // namespace zv
