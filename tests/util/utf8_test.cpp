#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace zv {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

TEST(Utf8Test, ValidityTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                  // é
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xC0\xAF", false},                 // overlong
      {"\xED\xA0\x80", false},             // surrogate D800
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xE2\x82", false},                 // truncated
      {"\xFF", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << bytes;
}

// Long ASCII runs are passed eight bytes at a time; each case of the table above is found at
// every place around and across those words.
TEST(Utf8Test, ValidityAtEveryPlaceOfALongText) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\xC3\xA9", true},      {"\xF0\x9F\x98\x80", true}, {"\xC0\xAF", false},
      {"\xED\xA0\x80", false}, {"\xE2\x82", false},        {"\xFF", false},
  };
  for (const auto& [bytes, valid] : cases) {
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string text = std::string(at, 'a') + bytes + std::string(20 - at, 'b');
      EXPECT_EQ(is_valid_utf8(text), valid) << at << " " << bytes;
    }
  }
  EXPECT_FALSE(is_valid_utf8(std::string(40, 'a') + "\xE2\x82"));  // truncated at the very end
}

TEST(Utf8Test, OneReplacementPerMaximalIllFormedSubpart) {
  const std::string r = kReplacement;
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a" + r + "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), r);              // truncated 3-byte: one subpart
  EXPECT_EQ(lossy_utf8("\xE2\x82" "A"), r + "A");
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), r + r);          // C0 never starts a sequence
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), r + r + r);  // surrogate: each byte
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98"), r);
  EXPECT_EQ(lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
}

// The size is judged before a text is made, so it must be the made text's size exactly.
TEST(Utf8Test, LossySizeIsTheSizeOfTheLossyText) {
  for (const std::string bytes : {"", "plain", "a\xFF", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80",
                                  "ok \xC3\xA9", "\xF0\x9F\x98"}) {
    EXPECT_EQ(lossy_utf8_size(bytes), lossy_utf8(bytes).size()) << bytes;
    EXPECT_EQ(lossy_utf8_size(bytes + "z"), lossy_utf8(bytes + "z").size()) << bytes;
  }
}

}  // namespace
}  // namespace zv
