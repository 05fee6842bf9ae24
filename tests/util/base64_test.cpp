/*
 * Checks Base64 in both directions against fixed tables: valid pairs must encode and decode to
 * each other, and malformed text must be refused with an exact message.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv {
namespace {

TEST(Base64, EncodesWithPadding) {
  // The inputs leave 0, 1 or 2 bytes after groups of three; fb ff splits into 62, 63 and 60,
  // giving "+/8".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xff", 1), "/w=="},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64::encode(bytes), text) << text;
    auto back = base64::decode(text);
    // Ends the test on failure, because the next check dereferences the result.
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, bytes) << text;
  }
}

TEST(Base64, RefusesNonCanonicalInputWithDecoderText) {
  // Symbols are reported as decimal byte values, offsets from 0. In "AR==", R is 17 (010001); its
  // low four bits fall outside the single decoded byte and must be zero.
  const std::pair<std::string, std::string> cases[] = {
      {"AQI", "Invalid padding"},
      {"/w=", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"AR==", "Invalid last symbol 82, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"A", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"Q\nJD\n", "Invalid symbol 10, offset 4."},  // the lone last byte is looked at first
      {"Q\nJDQUJD", "Invalid symbol 10, offset 1."},
      {"Zg==Zm8=", "Invalid symbol 61, offset 2."},  // padding before the final group
      {"=AAA", "Invalid symbol 61, offset 0."},
      {"A=AA", "Invalid symbol 61, offset 1."},
      {"AA=A", "Invalid symbol 61, offset 2."},  // a symbol after padding names the first "="
      {"Zm9 ", "Invalid symbol 32, offset 3."},
      {"Zm8===", "Invalid symbol 61, offset 3."},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = base64::decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), message) << text;
  }
}

}  // namespace
}  // namespace zv
