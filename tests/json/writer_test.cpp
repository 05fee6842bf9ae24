/*
 * Fixes the exact text the JSON writer produces for numbers, strings, arrays and objects. Most
 * checks go through write_json; format_double and append_json are also called directly. The string
 * tests look at escapes in short texts first, then move each special byte sequence through a
 * longer text.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zv {
namespace {

TEST(WriterTest, DoubleLayout) {
  // A whole number keeps ".0", so it reads back as floating point. The rows bracket the switch to
  // an exponent: 0.00001 and 1e15 are written out in full, 1e-6 and 1e16 are not. JSON has no NaN
  // or infinity, so these become null.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {2.5, "2.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_double(value), text) << text;
    EXPECT_EQ(write_json(Json(value)), text) << text;
  }
}

TEST(WriterTest, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},  // invalid UTF-8 is written lossily
  };
  for (const auto& [text, json] : cases) {
    EXPECT_EQ(write_json(Json(text)), json) << json;
  }
}

// Long texts are scanned eight bytes at a time: every kind of byte that needs a look of its own,
// at every place within and across those words, comes out as the byte-by-byte rules say.
TEST(WriterTest, StringEscapesAtEveryPlaceOfALongText) {
  struct Special {
    std::string bytes;
    std::string written;
  };
  // The space, 0x20, is the first byte above the control range and stays as it is, next to 0x1f,
  // which is escaped. The cut-off pair \xE2\x82 gives one replacement character, not two.
  const Special specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},
      {" ", " "},
      {"\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
  };
  for (const Special& special : specials) {
    // With 20 letters around it, the special sequence starts at offsets 0 to 20 and so meets more
    // than two words. At 7, for example, the two bytes of \xC3\xA9 fall on either side of the
    // first eight-byte boundary.
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string text = std::string(at, 'a') + special.bytes + std::string(20 - at, 'b');
      const std::string json =
          "\"" + std::string(at, 'a') + special.written + std::string(20 - at, 'b') + "\"";
      EXPECT_EQ(write_json(Json(text)), json) << json;
    }
  }
}

TEST(WriterTest, ValuesAndMemberOrder) {
  Json sorted = {{"b", 1}, {"a", Json::array({true, false, nullptr})}, {"c", Json::object()}};
  EXPECT_EQ(write_json(sorted), R"({"a":[true,false,null],"b":1,"c":{}})");

  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = OrderedJson::array();
  // Json has already sorted its keys, so the nested object is written x before y even inside an
  // OrderedJson, which keeps insertion order for its own members.
  ordered["m"] = OrderedJson(Json{{"y", 1}, {"x", 2}});
  EXPECT_EQ(write_json(ordered), R"({"z":1,"a":[],"m":{"x":2,"y":1}})");

  EXPECT_EQ(write_json(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(write_json(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(write_json(Json({{"k\n", "v"}})), R"({"k\n":"v"})");

  std::string out = "x";
  append_json(out, Json::array({1, 2.0}));
  EXPECT_EQ(out, "x[1,2.0]");
}

}  // namespace
}  // namespace zv
