#include "pty/output_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct SuffixCase {
  std::string bytes;
  std::size_t expected;
};

TEST(IncompleteUtf8Suffix, FindsOnlyValidUnfinishedStarts) {
  const std::vector<SuffixCase> cases = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},             // first byte of a 2-byte character
      {"a\xC3\xA9", 0},         // complete 2-byte character
      {"\xE2\x82", 2},          // 2 of 3 bytes of the euro sign
      {"\xF0\x9F\x98", 3},      // 3 of 4 bytes of an emoji
      {"\xF0\x9F\x98\x80", 0},  // complete emoji
      {"\xC0", 0},              // never a lead byte
      {"\xF5\x80", 0},          // above U+10FFFF
      {"\xE0\x80", 0},          // overlong form
      {"\xED\xA0", 0},          // surrogate
      {"\x80\x80\x80", 0},      // lone continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(incomplete_utf8_suffix(c.bytes), c.expected) << "bytes of length " << c.bytes.size();
  }
}

TEST(OutputDecoder, CharacterSplitAcrossChunksArrivesWhole) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  for (std::size_t split = 1; split < emoji.size(); ++split) {
    OutputDecoder decoder;
    std::string first = decoder.decode("x" + emoji.substr(0, split));
    EXPECT_EQ(first, "x");
    EXPECT_EQ(decoder.carried(), split);
    std::string second = decoder.decode(emoji.substr(split) + "y");
    EXPECT_EQ(second, emoji + "y");
    EXPECT_EQ(decoder.carried(), 0u);
  }
}

TEST(OutputDecoder, ChunkOfOnlyCarriedBytesGivesNoText) {
  OutputDecoder decoder;
  EXPECT_EQ(decoder.decode("\xF0"), "");
  EXPECT_EQ(decoder.decode("\x9F"), "");
  EXPECT_EQ(decoder.decode("\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(OutputDecoder, InvalidBytesAndLeftoversBecomeReplacementCharacters) {
  OutputDecoder decoder;
  EXPECT_EQ(decoder.decode("a\xFF"
                           "b"),
            "a" + kFffd + "b");
  EXPECT_EQ(decoder.decode("c\xE2\x82"), "c");
  // The unfinished character never completes: it is replaced at the end of output.
  EXPECT_EQ(decoder.finish(), kFffd);
  EXPECT_EQ(decoder.carried(), 0u);
  EXPECT_EQ(decoder.finish(), "");
}

TEST(OutputDecoder, CarryThatTurnsOutInvalidIsReplaced) {
  OutputDecoder decoder;
  EXPECT_EQ(decoder.decode("\xE2"), "");
  EXPECT_EQ(decoder.decode("A"), kFffd + "A");
}

}  // namespace
}  // namespace zv
