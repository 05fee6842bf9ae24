/*
 * Parses one whole document with a json_text::Cursor; both entry points go through read_document
 * and differ only in how a repeated key is treated.
 */
#include "json/reader.hpp"

#include "json/text_cursor.hpp"

namespace zv {
namespace {

std::expected<Json, JsonError> read_document(std::string_view text,
                                             json_text::Duplicates duplicates) {
  json_text::Cursor cursor(text);
  auto value = cursor.parse_value(duplicates);
  if (!value) return std::unexpected(cursor.to_error(value.error()));
  // Without this check `1 2` would read as 1 and the rest go unnoticed.
  if (auto end = cursor.end_document(); !end) return std::unexpected(cursor.to_error(end.error()));
  // Moved so that the parsed tree is not copied.
  return std::move(*value);
}

}  // namespace

std::expected<Json, JsonError> read_json_text(std::string_view text) {
  return read_document(text, json_text::Duplicates::LastWins);
}

std::expected<Json, JsonError> read_json_text_strict(std::string_view text) {
  return read_document(text, json_text::Duplicates::Fail);
}

}  // namespace zv
