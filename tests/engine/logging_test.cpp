/*
 * Checks which records a filter string lets through and how a record is laid out as a line. The
 * filter tests parse a string strictly or leniently and then ask the Filter about a level and a
 * target; format_line is tested without a filter.
 */
#include "logging.hpp"
#include "support/full_match.hpp"

#include <gtest/gtest.h>

namespace zv::logging {
namespace {

TEST(LogFilter, DecidesPerTargetWithTheLongestMatchingDirective) {
  struct Case {
    std::string filter;
    Level level;
    std::string target;
    bool enabled;
  };
  // A directive covers its target and what follows it after a double colon, so
  // ostrel_zevirodev=info reaches ostrel_zevirodev::rpc::methods::queue but not ostrel_zevirodevx.
  // Where error for the parent stands beside debug for rpc, a Debug record of rpc::methods passes
  // by the longer match, while a Warn record of the parent is dropped.
  const Case cases[] = {
      {"debug", Level::Debug, "ostrel_zevirodev", true},
      {"debug", Level::Trace, "ostrel_zevirodev", false},
      {"warn", Level::Info, "ostrel_zevirodev", false},
      {"WARN", Level::Warn, "x", true},
      {"off", Level::Error, "x", false},
      {"verbose", Level::Info, "ostrel_zevirodev", false},  // a target name
      {"verbose", Level::Error, "ostrel_zevirodev", true},  // uncovered targets log errors only
      {"verbose", Level::Trace, "verbose::inner", true},    // a bare target lets all through
      {"ostrel_zevirodev=info", Level::Info, "ostrel_zevirodev::rpc::methods::queue", true},
      {"ostrel_zevirodev=info", Level::Info, "ostrel_zevirodevx", false},
      {"ostrel_zevirodev=error,ostrel_zevirodev::rpc=debug", Level::Debug,
       "ostrel_zevirodev::rpc::methods", true},
      {"ostrel_zevirodev::rpc=debug,ostrel_zevirodev=error", Level::Warn, "ostrel_zevirodev",
       false},
      {"info,noisy=off", Level::Error, "noisy::part", false},
      {"info,noisy=off", Level::Info, "other", true},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse_strict(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, StrictParsingRejectsWhatLenientParsingDrops) {
  // One bad directive fails the whole string, as in info,x=verbose. After an equals sign the word
  // has to be a level, though a bare verbose is accepted as a target.
  for (std::string bad : {"=info", "target=", "target=loud", "info,x=verbose", ""}) {
    EXPECT_FALSE(Filter::parse_strict(bad)) << bad;
  }
  // Leniently, the valid directives stay.
  const Filter lenient = Filter::parse_lenient("debug,x=verbose");
  EXPECT_TRUE(lenient.enabled(Level::Debug, "anything"));
  // The directive is dropped whole and not read as info for every target.
  EXPECT_FALSE(Filter::parse_lenient("=info").enabled(Level::Info, "t"));
}

TEST(LogLine, HasTimeLevelTargetAndMessageWithColoursOnlyWhenAsked) {
  // The level is right-aligned to five characters, hence two spaces before INFO and one before
  // ERROR.
  const std::string plain = format_line(Level::Info, "ostrel_zevirodev", "Starting", false);
  EXPECT_TRUE(testing_support::full_match(
      plain, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ostrel_zevirodev: Starting\n)"))
      << plain;
  EXPECT_NE(format_line(Level::Error, "t", "m", false).find("Z ERROR t: m\n"), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  const std::string coloured = format_line(Level::Warn, "t", "m", true);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  // Padding and level name stay next to each other, with no colour sequence between them.
  EXPECT_NE(coloured.find(" WARN"), std::string::npos);
}

}  // namespace
}  // namespace zv::logging
