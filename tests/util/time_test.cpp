/*
 * Pins down how UTC instants with nanosecond precision turn into text and back, in a database form
 * ending in +00:00 and a JSON form ending in Z. The tests share one fixed instant, and several run
 * tables of cases against it through a strict and a lenient reader. Both readers are expected to
 * agree on values and refusal messages, except for the word UTC, which only the lenient one takes.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv {
namespace {

using namespace std::chrono;

// Plain addition with no range check on the time fields: hours{24} would land on the next day
// instead of failing.
UtcTime at(year_month_day ymd, hours h, minutes m, seconds s, nanoseconds sub = nanoseconds{0}) {
  return UtcTime{sys_days{ymd}} + h + m + s + sub;
}

const UtcTime kTen = at(2024y / May / 1, hours{10}, minutes{0}, seconds{0});

struct FormatCase {
  nanoseconds sub;
  const char* db;
  const char* json;
};

// The fraction takes the shortest of the three widths that loses nothing: 120 ms gives .120,
// 123400 µs needs six digits, and 1 ns needs all nine. A zero fraction is left out together with
// its point.
TEST(TimeFormat, FractionHasThreeSixOrNineDigitsAndTheRightOffset) {
  const FormatCase cases[] = {
      {nanoseconds{0}, "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {milliseconds{500}, "2024-05-01T10:00:00.500+00:00", "2024-05-01T10:00:00.500Z"},
      {milliseconds{120}, "2024-05-01T10:00:00.120+00:00", "2024-05-01T10:00:00.120Z"},
      {microseconds{123400}, "2024-05-01T10:00:00.123400+00:00", "2024-05-01T10:00:00.123400Z"},
      {nanoseconds{1}, "2024-05-01T10:00:00.000000001+00:00", "2024-05-01T10:00:00.000000001Z"},
      {nanoseconds{999'999'999}, "2024-05-01T10:00:00.999999999+00:00",
       "2024-05-01T10:00:00.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_db_time(kTen + c.sub), c.db);
    EXPECT_EQ(format_json_time(kTen + c.sub), c.json);
  }
}

// This instant is 750 ms before the epoch. Its seconds must be rounded down to -1, leaving 250 ms;
// rounding toward zero would leave a negative fraction.
TEST(TimeFormat, InstantsBeforeTheEpochKeepTheirCalendarFields) {
  const UtcTime t =
      at(1969y / December / 31, hours{23}, minutes{59}, seconds{59}, milliseconds{250});
  EXPECT_EQ(format_db_time(t), "1969-12-31T23:59:59.250+00:00");
}

TEST(TimeFormat, EveryWrittenFormReadsBackToTheSameInstant) {
  // These values cover no fraction and fractions of nine, three, six and nine digits, so every
  // width is read back.
  for (nanoseconds sub : {nanoseconds{0}, nanoseconds{1}, nanoseconds{120'000'000},
                          nanoseconds{123'400'000}, nanoseconds{987'654'321}}) {
    const UtcTime t = kTen + sub;
    EXPECT_EQ(parse_db_time(format_db_time(t)), t);
    EXPECT_EQ(parse_db_time(format_json_time(t)), t);
    EXPECT_EQ(parse_json_time(format_json_time(t)), t);
  }
}

// This holds for the +00:00 ending only: "Z" sorts after ".", so in the JSON form a whole second
// would come after its own fractions.
TEST(TimeFormat, TextOrderOfTheDatabaseFormIsTimeOrder) {
  // A whole second sorts before the same second with a fraction, and "+" sorts before ".".
  const UtcTime a = kTen;
  const UtcTime b = kTen + milliseconds{1};
  const UtcTime c = kTen + seconds{1};
  EXPECT_LT(format_db_time(a), format_db_time(b));
  EXPECT_LT(format_db_time(b), format_db_time(c));
}

struct ParseCase {
  const char* text;
  UtcTime expected;
};

// The offset is subtracted to reach UTC: 12:00 at +02:00 and 07:30 at -02:30 are both 10:00. With
// thirteen fraction digits, the first nine give 123456789 ns and the remaining 1234 change
// nothing.
TEST(TimeParse, AcceptedFormsConvertToUtc) {
  const ParseCase cases[] = {
      {"2024-05-01T12:00:00+02:00", kTen},
      {"2024-05-01T07:30:00-02:30", kTen},
      {"2024-05-01T10:00:00Z", kTen},
      {"2024-05-01t10:00:00z", kTen},
      {"2024-05-01 10:00:00+00:00", kTen},
      {"2024-05-01T10:00:00.5+00:00", kTen + milliseconds{500}},
      {"2024-05-01T10:00:00.1234567891234+00:00", kTen + nanoseconds{123'456'789}},
      {"2024-05-02T00:30:00+14:30", kTen},  // offset crosses the date
      {"2024-02-29T00:00:00Z", at(2024y / February / 29, hours{0}, minutes{0}, seconds{0})},
  };
  for (const auto& c : cases) {
    auto parsed = parse_db_time(c.text);
    // Stops the test here on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << time_parse_message(parsed.error());
    EXPECT_EQ(*parsed, c.expected) << c.text;
    EXPECT_EQ(parse_json_time(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(format_db_time(*parse_db_time("2024-05-01T12:00:00+02:00")),
            "2024-05-01T10:00:00+00:00");
}

struct RejectCase {
  const char* text;
  const char* message;
};

// The message depends on where reading stops. "+02" ends before its colon and is premature, while
// "+0200" has a digit in the colon's place and is invalid. Well-formed fields with impossible
// values, such as 29 February 2023, are out of range. A signed 64-bit count of nanoseconds from
// 1970 ends in 2262.
const RejectCase kRejected[] = {
    {"2024-05-01 10:00:00", "premature end of input"},  // what datetime('now') writes
    {"2024-05-01T10:00", "premature end of input"},
    {"", "premature end of input"},
    {"2024-05-01T10:00:00.", "premature end of input"},
    {"2024-05-01T10:00:00+02", "premature end of input"},
    {"2024-05-01x10:00:00Z", "input contains invalid characters"},
    {"2024/05/01T10:00:00Z", "input contains invalid characters"},
    {"2024-05-01T10:00:00.xZ", "input contains invalid characters"},
    {"2024-05-01T10:00:00+0200", "input contains invalid characters"},
    {"x", "input contains invalid characters"},
    {"2024-05-01T10:00:00Zjunk", "trailing input"},
    {"2024-05-01T10:00:00+00:00 ", "trailing input"},
    {"2023-02-29T10:00:00Z", "input is out of range"},
    {"2024-04-31T10:00:00Z", "input is out of range"},
    {"2024-13-01T10:00:00Z", "input is out of range"},
    {"2024-00-01T10:00:00Z", "input is out of range"},
    {"2024-05-01T24:00:00Z", "input is out of range"},
    {"2024-05-01T10:60:00Z", "input is out of range"},
    {"2024-05-01T10:00:00+24:00", "input is out of range"},
    {"2024-05-01T10:00:00+23:60", "input is out of range"},
    {"9999-12-31T23:59:59Z", "input is out of range"},  // beyond a 64-bit nanosecond count
};

TEST(TimeParse, RefusedTextsGiveTheirMessage) {
  for (const auto& c : kRejected) {
    auto strict = parse_db_time(c.text);
    ASSERT_FALSE(strict.has_value()) << c.text;
    EXPECT_STREQ(time_parse_message(strict.error()), c.message) << c.text;
    auto lenient = parse_json_time(c.text);
    ASSERT_FALSE(lenient.has_value()) << c.text;
    EXPECT_STREQ(time_parse_message(lenient.error()), c.message) << c.text;
  }
}

// The word is matched in any letter case and may follow a fraction.
TEST(TimeParse, OnlyTheClientReaderAcceptsTheWordUtc) {
  for (const char* text :
       {"2024-05-01T10:00:00UTC", "2024-05-01T10:00:00utc", "2024-05-01 10:00:00.000UtC"}) {
    EXPECT_EQ(parse_json_time(text), kTen) << text;
    EXPECT_FALSE(parse_db_time(text).has_value()) << text;
  }
  // UTC is consumed as the complete offset, so the X counts as leftover text and not as an invalid
  // character.
  auto trailing = parse_json_time("2024-05-01T10:00:00UTCX");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_STREQ(time_parse_message(trailing.error()), "trailing input");
}

}  // namespace
}  // namespace zv
