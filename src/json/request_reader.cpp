#include "json/request_reader.hpp"

#include <optional>

#include "json/messages.hpp"
#include "json/text_cursor.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

using json_text::Cursor;
using json_text::Duplicates;
using json_text::Fault;
using json_text::Read;

constexpr std::string_view kName = "JsonRpcRequest";
constexpr std::string_view kExpectedStruct = "struct JsonRpcRequest";
constexpr std::size_t kFieldCount = 4;

// The deepest place of a free value in any method's params: four levels (the request, its params,
// an ingested trace's `records` and one record) hold a record's `details`.
constexpr int kFreeValuePlace = 4;
// A line nests at most as deep as any document; a free value at that deepest place fits it
// exactly, so one level more there is refused by the line's own limit.
constexpr int kMaxRequestDepth = json_text::Cursor::kMaxDepth;
static_assert(kFreeValuePlace + json_text::kFreeValueDepth == kMaxRequestDepth);

Read<std::string> read_string(Cursor& c) {
  const int p = c.peek_ws();
  if (p == -1) return c.next("EOF while parsing a value");
  if (p != '"') return std::unexpected(c.invalid_type_here("a string"));
  c.eat();
  return c.parse_string_body();
}

// "id": null reads as absent, which the request holds as null.
Read<Json> read_id(Cursor& c) { return c.parse_value(Duplicates::LastWins); }

Read<JsonRpcRequest> read_object(Cursor& c) {
  std::optional<std::string> jsonrpc;
  std::optional<std::string> method;
  std::optional<Json> params;
  std::optional<Json> id;
  bool first = true;
  while (true) {
    auto has = c.next_key(first);
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    c.eat();
    auto key = c.parse_string_body();
    if (!key) return std::unexpected(key.error());

    auto read_member = [&](auto& slot, auto reader) -> Read<void> {
      if (slot) return json_text::fault(duplicate_field_message(*key));
      if (auto r = c.object_colon(); !r) return r;
      auto value = reader(c);
      if (!value) return std::unexpected(value.error());
      slot = std::move(*value);
      return {};
    };
    Read<void> r;
    if (*key == "jsonrpc") {
      r = read_member(jsonrpc, read_string);
    } else if (*key == "method") {
      r = read_member(method, read_string);
    } else if (*key == "params") {
      r = read_member(params, [](Cursor& cc) { return cc.parse_value(Duplicates::LastWins); });
    } else if (*key == "id") {
      r = read_member(id, read_id);
    } else {
      r = c.object_colon();
      if (r) r = c.skip_value();
    }
    if (!r) return std::unexpected(r.error());
  }
  if (!jsonrpc) return json_text::fault(missing_field_message("jsonrpc"));
  if (!method) return json_text::fault(missing_field_message("method"));
  return JsonRpcRequest{std::move(*jsonrpc), std::move(*method),
                        params ? std::move(*params) : Json(nullptr),
                        id ? std::move(*id) : Json(nullptr)};
}

Read<JsonRpcRequest> read_array(Cursor& c) {
  JsonRpcRequest request;
  bool first = true;
  auto missing = [](std::size_t index) {
    return json_text::fault(
        invalid_length_message(index, struct_with_elements(kName, kFieldCount)));
  };
  auto element = [&] { return c.next_element(first); };

  auto has = element();
  if (!has) return std::unexpected(has.error());
  if (!*has) return missing(0);
  auto jsonrpc = read_string(c);
  if (!jsonrpc) return std::unexpected(jsonrpc.error());
  request.jsonrpc = std::move(*jsonrpc);

  has = element();
  if (!has) return std::unexpected(has.error());
  if (!*has) return missing(1);
  auto method = read_string(c);
  if (!method) return std::unexpected(method.error());
  request.method = std::move(*method);

  // params may be left off the end of the array; id may not.
  has = element();
  if (!has) return std::unexpected(has.error());
  if (*has) {
    auto params = c.parse_value(Duplicates::LastWins);
    if (!params) return std::unexpected(params.error());
    request.params = std::move(*params);
    has = element();
    if (!has) return std::unexpected(has.error());
  }
  if (!*has) return missing(3);
  auto id = read_id(c);
  if (!id) return std::unexpected(id.error());
  request.id = std::move(*id);
  return request;
}

Read<JsonRpcRequest> read_request(Cursor& c) {
  return c.read_struct<JsonRpcRequest>(kExpectedStruct, read_object, read_array);
}

}  // namespace

std::expected<JsonRpcRequest, JsonError> read_request_line(std::string_view line) {
  if (const std::size_t valid = valid_utf8_prefix(line); valid < line.size()) {
    // Columns count bytes from 1, as the reader's own positions do.
    return std::unexpected(JsonError::at(std::string(kInvalidUtf8Message), 1, valid + 1));
  }
  Cursor cursor(line, kMaxRequestDepth);
  auto request = read_request(cursor);
  if (!request) return std::unexpected(cursor.to_error(request.error()));
  if (auto end = cursor.end_document(); !end) return std::unexpected(cursor.to_error(end.error()));
  return std::move(*request);
}

}  // namespace zv
