/*
 * Checks the JSON text reader by feeding it literal texts and comparing the value's kind, the text
 * write_json gives back, or the displayed failure. The lenient read_json_text and its strict
 * variant differ on repeated keys. Failures are compared whole, so the wording and the line and
 * column counting are fixed here too.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/writer.hpp"

namespace zv {
namespace {

// Integers stay integers until they leave the 64-bit range: 18446744073709551615 is the largest
// unsigned value, and one more becomes a double. "-0" has to be a double, since an integer zero
// has no sign to write back.
TEST(ReaderTest, NumbersKeepTheKindTheyWereReadAs) {
  struct Case {
    std::string text;
    Json::value_t kind;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e19"},
      {"-1", Json::value_t::number_integer, "-1"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e18"},
      {"-0", Json::value_t::number_float, "-0.0"},
      {"1.0", Json::value_t::number_float, "1.0"},
      {"1e2", Json::value_t::number_float, "100.0"},
      {"1E-7", Json::value_t::number_float, "1e-7"},
      {"1e-400", Json::value_t::number_float, "0.0"},
  };
  for (const auto& c : cases) {
    auto value = read_json_text(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().display();
    EXPECT_EQ(value->type(), c.kind) << c.text;
    EXPECT_EQ(write_json(*value), c.written) << c.text;
  }
}

TEST(ReaderTest, DocumentsAndTheirFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\n  \"a\": trux}", "expected ident at line 2 column 11"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"[1,\n2,\n", "EOF while parsing a value at line 3 column 0"},
      {"{\"a\":1}\n\nx", "trailing characters at line 3 column 1"},
      {"\"\\ud83d\\ude00\" 1", "trailing characters at line 1 column 16"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {std::string(127, '[') + std::string(127, ']'), "ok"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& [text, message] : cases) {
    auto value = read_json_text(text);
    EXPECT_EQ(value ? std::string("ok") : value.error().display(), message) << text;
  }
}

TEST(ReaderTest, RepeatedKeys) {
  auto last = read_json_text(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
  ASSERT_TRUE(last);
  EXPECT_EQ(write_json(*last), R"({"a":3,"b":{"c":2}})");

  // The second "c" ends at column 15; the reported 16 is the space before its colon.
  auto strict = read_json_text_strict(R"({"b":{"c":1,"c" :2}})");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().display(), "duplicate field `c` at line 1 column 16");
}

TEST(ReaderTest, EscapesDecode) {
  auto value = read_json_text(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "\u0000"])");
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_EQ((*value)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*value)[1], "\xC3\xA9\xF0\x9F\x98\x80");
  // Built with a length because the literal "\0" would compare as an empty string.
  EXPECT_EQ((*value)[2].get<std::string>(), std::string(1, '\0'));
}

}  // namespace
}  // namespace zv
