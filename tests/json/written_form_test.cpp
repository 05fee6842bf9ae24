/*
 * Tests is_written_text, which tells whether a text is exactly what the writer would produce for a
 * value of a given type. For free JSON, accepted texts are also read and written again to prove
 * that they come back unchanged. For records, a sample is written with record_to_ordered_json and
 * must be accepted, while texts that depart from that form must be refused.
 */
#include "json/written_form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "storage/time_codec.hpp"

namespace zv {
namespace {

struct WrittenFormItem {
  std::string name;
};

struct WrittenFormRecord {
  std::string id;
  std::optional<std::string> note;
  UtcTime at{};
  Json value;
  std::vector<WrittenFormItem> items;
};

}  // namespace

// A specialization must stand in a namespace that encloses its template, so the unnamed namespace
// is closed before this point and opened again afterwards.
template <>
struct RecordInfo<WrittenFormItem> {
  static constexpr std::string_view name = "WrittenFormItem";
  static constexpr auto fields = std::tuple{field<&WrittenFormItem::name>("name")};
};

template <>
struct RecordInfo<WrittenFormRecord> {
  using R = WrittenFormRecord;
  static constexpr std::string_view name = "WrittenFormRecord";
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),       field<&R::note>("note"),   field<&R::at>("at"),
      field<&R::value>("value"), field<&R::items>("items"),
  };
};

namespace {

// Every accepted text is what writing its value gives: the promise a caller copies texts on.
TEST(WrittenForm, AcceptedValuesAreTheirOwnWrittenForm) {
  // The object row shows the key order needed: the empty key comes first, and "a" comes before
  // "ab", which it starts.
  const std::vector<std::string> accepted = {
      "null",
      "true",
      "false",
      "0",
      "-12",
      "18446744073709551615",
      "-9223372036854775808",
      R"("plain")",
      R"("\"\\\b\f\n\r\t\u0000\u001f")",
      "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7f\"",
      "[]",
      "{}",
      R"({"":0,"a":[1,{"b":null}],"ab":"x","b":{}})",
      R"([[[["deep"]]]])",
  };
  for (const std::string& text : accepted) {
    EXPECT_TRUE(is_written_text<Json>(text)) << text;
    auto read = read_json_text(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(write_json(*read), text);
  }
}

// Texts that read as a value but are not written so, and the forms the check refuses although
// they would be (numbers with a fraction or exponent, escaped keys, deep nesting).
TEST(WrittenForm, OtherTextsAreRefused) {
  const std::vector<std::string> refused = {
      " 1",
      "1 ",
      "[1, 2]",
      "01",
      "-0",
      "1.0",
      "1e5",
      "18446744073709551616",
      "-9223372036854775809",
      R"("\/")",
      R"("\u0041")",
      R"("\u001F")",
      R"("\u000a")",
      R"("\ud83d\ude00")",
      std::string("\"a\tb\""),  // a raw control byte
      "\"\xFF\"",
      "\"\xC0\xAF\"",
      R"("open)",
      R"("\u00)",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({"\u0061":1})",
      "[1,]",
      "nul",
      std::string(65, '[') + std::string(65, ']'),
  };
  for (const std::string& text : refused) EXPECT_FALSE(is_written_text<Json>(text)) << text;
}

TEST(WrittenForm, RecordsHoldEveryFieldInOrder) {
  WrittenFormRecord r;
  // The quote makes the writer escape the id. note stays unset, which must appear as null and not
  // as a missing member.
  r.id = "r\"1";
  // These milliseconds are 2023-11-14T22:13:20.500Z, the same moment as the time text used below.
  r.at = UtcTime(std::chrono::milliseconds(1'700'000'000'500));
  // The keys are given out of order on purpose: a free value is written with sorted keys, while
  // the record's own fields keep the order of RecordInfo.
  r.value = Json{{"z", 1}, {"a", Json::array({true, nullptr})}};
  r.items = {{"x"}, {"y"}};
  const std::string written = write_json(record_to_ordered_json(r));
  EXPECT_TRUE(is_written_text<WrittenFormRecord>(written)) << written;
  EXPECT_TRUE(is_written_text<std::vector<WrittenFormRecord>>("[" + written + "," + written + "]"));
  EXPECT_TRUE(is_written_text<std::vector<WrittenFormRecord>>("[]"));

  const std::string time = R"("2023-11-14T22:13:20.500Z")";
  // In turn: fields out of order, note missing, an unknown member, the array form, a fraction of
  // one digit, an offset instead of Z, an escaped Z, and an item whose name is a number. The time
  // rows name the right moment but in another spelling.
  const std::vector<std::string> refused = {
      R"({"note":null,"id":"r","at":)" + time + R"(,"value":null,"items":[]})",
      R"({"id":"r","at":)" + time + R"(,"value":null,"items":[]})",
      R"({"id":"r","note":null,"at":)" + time + R"(,"value":null,"items":[],"extra":1})",
      R"(["r",null,)" + time + R"(,null,[]])",
      R"({"id":"r","note":null,"at":"2023-11-14T22:13:20.5Z","value":null,"items":[]})",
      R"({"id":"r","note":null,"at":"2023-11-14T22:13:20.500+00:00","value":null,"items":[]})",
      R"({"id":"r","note":null,"at":"2023-11-14T22:13:20.500\u005a","value":null,"items":[]})",
      R"({"id":"r","note":null,"at":)" + time + R"(,"value":null,"items":[{"name":1}]})",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(is_written_text<WrittenFormRecord>(text)) << text;
  }
}

}  // namespace
}  // namespace zv
