/*
 * Checks the two steps from a typed word to a terminal control byte, parse_control_signal and then
 * control_byte, with letter case ignored.
 */
#include "execution/control_signal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv {
namespace {

TEST(ControlSignal, WordsMapToTheirBytesWhateverTheirCase) {
  struct Case {
    std::string word;
    char byte;
  };
  const std::vector<Case> cases = {
      {"sigint", '\x03'},  {"ctrl-c", '\x03'},  {"CTRL-C", '\x03'},  {"Interrupt", '\x03'},
      {"ctrl-z", '\x1A'},  {"suspend", '\x1A'}, {"SIGTSTP", '\x1A'}, {"quit", '\x1C'},
      {"sigquit", '\x1C'}, {"eof", '\x04'},     {"Ctrl-D", '\x04'},
  };
  for (const auto& c : cases) {
    auto signal = parse_control_signal(c.word);
    ASSERT_TRUE(signal.has_value()) << c.word;
    EXPECT_EQ(control_byte(*signal), c.byte) << c.word;
  }
}

TEST(ControlSignal, OtherWordsAreUnknown) {
  // The whole word must match: spaces are not trimmed, an underscore does not stand for the
  // hyphen, and sigterm and sigkill are refused although they are real signal names.
  for (std::string word : {"sigterm", "kill", "", " ctrl-c", "ctrl-c ", "ctrl_c", "sigkill",
                           "\xE2\x84\xAA"
                           "ill"}) {
    EXPECT_FALSE(parse_control_signal(word).has_value()) << word;
  }
}

}  // namespace
}  // namespace zv
