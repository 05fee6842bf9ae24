/*
 * Builds the JSON-RPC messages and writes each as one line of text. The static constructors fill a
 * message, from_error by way of error_response, and to_line then appends the members to a single
 * string in a fixed order. Fixed parts are written as literals, while strings and values go
 * through the JSON writer's append functions.
 */
#include "rpc/messages.hpp"

#include "json/writer.hpp"

namespace zv {

JsonRpcResponse JsonRpcResponse::success(std::optional<Json> id, Json result) {
  JsonRpcResponse response;
  response.result = std::move(result);
  response.id = std::move(id);
  return response;
}

JsonRpcResponse JsonRpcResponse::error_response(std::optional<Json> id, std::int64_t code,
                                                std::string message) {
  JsonRpcResponse response;
  response.error = JsonRpcError{code, std::move(message), std::nullopt};
  response.id = std::move(id);
  return response;
}

JsonRpcResponse JsonRpcResponse::from_error(std::optional<Json> id, const ZevirodevError& error) {
  return error_response(std::move(id), error.code(), error.display());
}

// Result and error are tested separately, so a line carries just one of them because each
// constructor sets only one. The id member is written in both cases. Code 5, message "x" and id 7
// give {"jsonrpc":"2.0","error":{"code":5,"message":"x"},"id":7}.
std::string JsonRpcResponse::to_line() const {
  std::string out = "{\"jsonrpc\":";
  append_json_string(out, jsonrpc);
  if (result) {
    out += ",\"result\":";
    append_json(out, *result);
  }
  if (error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(error->code);
    out += ",\"message\":";
    append_json_string(out, error->message);
    if (error->data) {
      out += ",\"data\":";
      append_json(out, *error->data);
    }
    out += '}';
  }
  out += ",\"id\":";
  if (id) {
    append_json(out, *id);
  } else {
    out += "null";
  }
  out += "}\n";
  return out;
}

JsonRpcNotification JsonRpcNotification::create(std::string_view method, Json params) {
  JsonRpcNotification notification;
  notification.method = std::string(method);
  notification.params = std::move(params);
  return notification;
}

std::string JsonRpcNotification::to_line() const {
  std::string out = "{\"jsonrpc\":";
  append_json_string(out, jsonrpc);
  out += ",\"method\":";
  append_json_string(out, method);
  out += ",\"params\":";
  append_json(out, params);
  out += "}\n";
  return out;
}

}  // namespace zv
