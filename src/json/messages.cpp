/*
 * Builds failure texts as plain strings, with no position in them. A JSON value goes through
 * describe_found, which hands strings to describe_found_string, and invalid_type_found passes the
 * resulting name on to invalid_type_message. The other builders insert their arguments as given,
 * without escaping them. No state is shared, so the calls may come in any order.
 */
#include "json/messages.hpp"

#include <fmt/format.h>
#include <cstdint>

#include "json/writer.hpp"

namespace zv {

std::string describe_found_string(std::string_view text) {
  std::string out = "string \"";
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would compare below 0x20 and be escaped; as
    // unsigned it falls through and is kept.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case: read as int64, a value of 2^63 or more would come out
      // negative.
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_double(value.get<double>()));
    case Json::value_t::string:
      return describe_found_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  // Each value_t has its case above; this return covers a value outside the enumeration.
  return "null";
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_type_found(const Json& found, std::string_view expected) {
  return invalid_type_message(describe_found(found), expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

// A record of 3 fields read from an array of 2 gives n = 2, with struct_with_elements(name, 3) as
// `expected`.
std::string invalid_length_message(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string struct_with_elements(std::string_view name, std::size_t k) {
  return fmt::format("struct {} with {} element{}", name, k, k == 1 ? "" : "s");
}

std::string missing_field_message(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field_message(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string unknown_variant_message(std::string_view word,
                                    std::span<const std::string_view> words) {
  std::string out = fmt::format("unknown variant `{}`, ", word);
  if (words.empty()) return out + "there are no variants";
  if (words.size() == 1) return out + fmt::format("expected `{}`", words[0]);
  if (words.size() == 2) return out + fmt::format("expected `{}` or `{}`", words[0], words[1]);
  out += "expected one of ";
  // Three or more words get here; the comma goes before each word but the first, so none trails.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", words[i]);
  }
  return out;
}

}  // namespace zv
