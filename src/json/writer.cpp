/*
 * Serialises JSON values by appending compact text to a string the caller owns. append_value walks
 * the value recursively and sends strings and object keys to append_json_string, floating-point
 * numbers to append_double. The public functions are thin entries to these helpers, so nested
 * values and whole documents share one layout. WrittenTextCursor::string compares stored text with
 * what append_json_string produces, so a change to the escapes here also changes which stored
 * texts that check accepts.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "json/string_scan.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends the escape of one byte that may not stand in a JSON string as it is.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

// Appends `text` as a quoted JSON string, its bytes copied in runs between the escapes; false
// (with `out` as it was) when the text is not well-formed UTF-8.
bool append_escaped_if_valid(std::string& out, std::string_view text) {
  // Kept so that a bad sequence found midway can cut off everything appended so far, the opening
  // quote included.
  const std::size_t start_size = out.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    json_scan::skip_plain_words(text, i);
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const int length = utf8_sequence_length(text, i);
      if (length < 0) {
        out.resize(start_size);
        return false;
      }
      i += static_cast<std::size_t>(length);
    } else if (c >= 0x20 && c != '"' && c != '\\') {
      // The skip above may stop before a byte that needs no escape; such a byte just joins the
      // current run.
      ++i;
    } else {
      // For the text a"b the run "a" is copied here, then the escaped quote, and run moves to 2;
      // the final append after the loop copies "b".
      out.append(text.substr(run, i - run));
      append_escape(out, c);
      run = ++i;
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
  return true;
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.5e-07", then laid out again.
  char buf[64];
  // The longest shortest-form double, such as "-1.7976931348623157e+308", has 24 characters, so
  // the buffer has ample room.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // std::from_chars does not accept a leading "+", and would leave the exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (negative) out.push_back('-');
  const int length = static_cast<int>(digits.size());
  // For 1.5e-07 the digits are "15", the exponent is -7 and point is -6; zero or less means that
  // the number starts with "0.".
  const int point = exponent + 1;  // digits before the decimal point
  // The sign is already out, so negative zero becomes "-0.0".
  if (value == 0.0) {
    out += "0.0";
  } else if (point >= length && point <= 16) {
    // 1500 has digits "15" and point 4, so two zeros are added: "1500.0". With 1e16 point is 17,
    // which falls through to the exponent form.
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // Here some digits are left for the fraction: "125" with point 2 gives "12.5".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 1.5e-05 has point -4, the lowest value taken here, and becomes "0.000015".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // std::to_string writes neither a "+" nor padding zeros, which gives "1.5e-7" rather than
    // "1.5e-07".
    out += std::to_string(point - 1);
  }
}

// A template so that Json and OrderedJson share one walk; the order of object members is whatever
// the container's iteration yields. Each nesting level adds one recursive call.
template <class J>
void append_value(std::string& out, const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_unsigned:
      // Kept apart from the signed case because values above the int64_t maximum are held as
      // unsigned.
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      append_double(out, value.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      append_json_string(out, value.template get_ref<const typename J::string_t&>());
      return;
    case nlohmann::json::value_t::binary: {
      // JSON has no binary type, so the bytes are written as an array of numbers: 0x00 0xFF
      // becomes [0,255].
      out.push_back('[');
      bool first = true;
      for (auto byte : value.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(static_cast<unsigned>(byte));
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, it.key());
        out.push_back(':');
        append_value(out, it.value());
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // Checking and copying happen in one pass, so valid text is never scanned beforehand. A failed
  // first attempt has restored `out`, which lets the second start from the same place with the
  // lossy text.
  if (!append_escaped_if_valid(out, text)) append_escaped_if_valid(out, lossy_utf8(text));
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

void append_json(std::string& out, const Json& value) { append_value(out, value); }
void append_json(std::string& out, const OrderedJson& value) { append_value(out, value); }

std::string write_json(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string write_json(const OrderedJson& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace zv
