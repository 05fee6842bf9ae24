// The JSON form of trace records as `trace_data` and the narrative bundle carry them, and the
// small behaviours of the trace value types.
#include "trace/trace_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "support/full_match.hpp"

namespace zv {
namespace {

using namespace std::chrono;

// The day is turned into nanoseconds before the time of day is added, so fractions down to one
// nanosecond are kept.
UtcTime at(sys_days day, nanoseconds since_midnight) {
  return UtcTime(duration_cast<nanoseconds>(day.time_since_epoch()) + since_midnight);
}

// The timestamp is fixed at 15:45:22.5 so the written text can be predicted. The id is still new
// on each call, so a test that compares whole texts has to insert r.id itself.
TraceRecord sample() {
  TraceRecord r = TraceRecord::make("fs_write", "run-1", Json{{"b", 1}, {"a", "x"}});
  r.timestamp = at(2026y / 12 / 14, hours(15) + minutes(45) + seconds(22) + milliseconds(500));
  return r;
}

std::string text_of(const TraceRecord& r) { return write_json(record_to_ordered_json(r)); }

TEST(TraceRecordJson, FreshRecordWritesEightMembersInOrderWithNulls) {
  const TraceRecord r = sample();
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(testing_support::full_match(
      r.id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // Absent optionals are written as null and not left out, and half a second becomes ".500". The
  // details come out sorted by name, although sample() gives b before a.
  EXPECT_EQ(text_of(r), "{\"id\":\"" + r.id +
                            "\",\"operation_type\":\"fs_write\",\"timestamp\":\"2026-12-14T15:45:"
                            "22.500Z\",\"execution_id\":\"run-1\",\"file_path\":null,\"details\":"
                            "{\"a\":\"x\",\"b\":1},\"tree_hash_before\":null,\"tree_hash_after\":"
                            "null}");
}

TEST(TraceRecordJson, TimestampFractionUsesFewestDigitGroups) {
  const sys_days day = 2026y / 12 / 14;
  const nanoseconds base = hours(15) + minutes(45) + seconds(22);
  struct Case {
    nanoseconds sub;
    std::string text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing. 1500 microseconds are 1.5
  // milliseconds, which three digits cannot hold, so six are written: ".001500". A single 7 ns
  // needs all nine.
  const std::vector<Case> cases = {
      {nanoseconds(0), "2026-12-14T15:45:22Z"},
      {milliseconds(250), "2026-12-14T15:45:22.250Z"},
      {microseconds(1500), "2026-12-14T15:45:22.001500Z"},
      {nanoseconds(7), "2026-12-14T15:45:22.000000007Z"},
  };
  for (const Case& c : cases) {
    TraceRecord r = sample();
    r.timestamp = at(day, base + c.sub);
    EXPECT_EQ(record_to_ordered_json(r)["timestamp"], c.text);
  }
}

TEST(TraceRecordJson, WithTreeHashesReplacesAndClears) {
  TraceRecord r = sample().with_tree_hashes("aaa", "bbb");
  r.file_path = "src/a.txt";
  EXPECT_EQ(record_to_ordered_json(r)["tree_hash_before"], "aaa");
  EXPECT_EQ(record_to_ordered_json(r)["file_path"], "src/a.txt");
  // Passing no value clears a hash; it does not mean "leave as it is". The moved-from record is
  // assigned the result at once, so r is valid again afterwards.
  r = std::move(r).with_tree_hashes(std::nullopt, std::nullopt);
  EXPECT_FALSE(r.tree_hash_before.has_value());
  EXPECT_FALSE(r.tree_hash_after.has_value());
}

TEST(TraceRecordJson, WrittenListReadsBackEqualToTheNanosecond) {
  TraceRecord a = sample().with_tree_hashes("h1", "h2");
  a.file_path = "f";
  // sample() stands at .500000000, so this moves the fraction to .123456789, a value that would
  // change if any of the nine digits were lost on the way.
  a.timestamp += nanoseconds(123456789 - 500000000);
  // Covers the other extreme: no optionals, and details that are JSON null, which must come back
  // as null.
  TraceRecord b = TraceRecord::make("execute_command", "run-2", Json(nullptr));
  const std::vector<TraceRecord> list = {a, b};

  auto back = read_trace_records_text(trace_records_json_text(list));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, list);
  EXPECT_TRUE((*back)[1].details.is_null());
}

// A stored list is copied as it stands only when it is exactly what writing its records gives:
// every list the engine writes is, one written by hand in another layout is not.
TEST(TraceRecordJson, OnlyTheEnginesOwnListTextCountsAsWritten) {
  TraceRecord a = sample().with_tree_hashes("h1", std::nullopt);
  // The quotes and the line break need escapes in JSON, so the check also covers text whose stored
  // form differs from its value.
  a.file_path = "src/\"quoted\"\n.txt";
  a.details = Json{{"nested", {{"list", {1, -2, "three"}}}}, {"empty", Json::object()}};
  const TraceRecord b = TraceRecord::make("execute_command", "run-2", Json(nullptr));
  // The empty list counts as written too, as do lists of one and of two records.
  for (const std::vector<TraceRecord>& list :
       {std::vector<TraceRecord>{}, std::vector<TraceRecord>{a}, std::vector<TraceRecord>{a, b}}) {
    EXPECT_TRUE(is_written_trace_records_text(trace_records_json_text(list)))
        << trace_records_json_text(list);
  }
  const std::string written = trace_records_json_text({b});
  // Each text departs from the written form in one way: a leading space, a time with an offset,
  // optionals left out, members in another order, details not sorted, and a record given as an
  // array.
  const std::vector<std::string> others = {
      " " + written,
      // Each of these reads as the same record.
      R"([{"id":"i","operation_type":"op","timestamp":"2026-01-01T02:00:00+02:00","execution_id":"e","file_path":null,"details":null,"tree_hash_before":null,"tree_hash_after":null}])",
      R"([{"id":"i","operation_type":"op","timestamp":"2026-01-01T00:00:00Z","execution_id":"e","details":null}])",
      R"([{"operation_type":"op","id":"i","timestamp":"2026-01-01T00:00:00Z","execution_id":"e","file_path":null,"details":null,"tree_hash_before":null,"tree_hash_after":null}])",
      R"([{"id":"i","operation_type":"op","timestamp":"2026-01-01T00:00:00Z","execution_id":"e","file_path":null,"details":{"b":1,"a":2},"tree_hash_before":null,"tree_hash_after":null}])",
      R"([["i","op","2026-01-01T00:00:00Z","e",null,null,null,null]])",
  };
  for (const std::string& text : others) {
    // Reading has to succeed first; otherwise a text could be refused below merely for being
    // broken, and the layout rule would go untested.
    EXPECT_TRUE(read_trace_records_text(text).has_value()) << text;
    EXPECT_FALSE(is_written_trace_records_text(text)) << text;
  }
}

// One record's members around a varying part: `extra` is spliced in after execution_id.
std::string record_text(const std::string& extra,
                        const std::string& timestamp = "2026-01-01T00:00:00Z") {
  // The extra part must bring its own leading comma. The base has no details member, which is
  // required, so a text meant to be readable has to supply it.
  return R"({"id":"i","operation_type":"op","timestamp":")" + timestamp +
         R"(","execution_id":"e")" + extra + "}";
}

TEST(TraceRecordJson, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads
  };
  // Null and missing differ for details: null is a value, missing is an error, while optionals
  // such as file_path may be absent. An unknown member is skipped but a repeated known one is
  // refused. A record may also be an array of exactly eight values by position: seven give a
  // length error, nine "trailing characters".
  const std::vector<Case> cases = {
      {"details null", record_text(R"(,"details":null)"), ""},
      {"details missing", record_text(""), "missing field `details`"},
      {"unknown member skipped", record_text(R"(,"details":1,"ninth":[1,2])"), ""},
      {"optionals left out", record_text(R"(,"details":{})"), ""},
      {"duplicate member", record_text(R"(,"details":1,"execution_id":"f")"),
       "duplicate field `execution_id`"},
      {"optional of wrong type", record_text(R"(,"details":1,"file_path":5)"),
       "invalid type: integer `5`, expected a string"},
      {"array of eight", R"(["i","op","2026-01-01T00:00:00Z","e",null,{"k":1},null,"t"])", ""},
      {"array of seven", R"(["i","op","2026-01-01T00:00:00Z","e",null,{"k":1},null])",
       "invalid length 7, expected struct TraceRecord with 8 elements"},
      {"array of nine", R"(["i","op","2026-01-01T00:00:00Z","e",null,1,null,null,null])",
       "trailing characters"},
      {"not a record", R"("x")", "expected struct TraceRecord"},
  };
  for (const Case& c : cases) {
    auto r = read_record_text<TraceRecord>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Looks for the expected words anywhere in the message, so further text around them does not
      // matter.
      EXPECT_NE(r.error().display().find(c.error), std::string::npos)
          << c.name << ": " << r.error().display();
    }
  }
}

TEST(TraceRecordJson, ReadValuesOfOptionalsAndOffsets) {
  auto r =
      read_record_text<TraceRecord>(record_text(R"(,"details":null)", "2026-01-01T00:00:00+02:00"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(r->file_path.has_value());
  // Midnight at +02:00 is 22:00 UTC on the day before, which here also falls in the previous year.
  // The offset is applied on reading and not kept, so the time is written back with Z.
  EXPECT_EQ(format_json_time(r->timestamp), "2025-12-31T22:00:00Z");
}

TEST(TraceRecordJson, OneBadTimestampFailsTheWholeList) {
  const std::string good = record_text(R"(,"details":1)");
  const std::string bad = record_text(R"(,"details":1)", "yesterday");
  // The readable record comes first, so the test shows that records already read are not returned
  // once a later one fails.
  auto r = read_trace_records_text("[" + good + "," + bad + "]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ZevirodevError::Kind::Json);
}

TEST(ExecutionTraceValue, MarkEndedKeepsTheLaterTimeAndRecordsStayAppendable) {
  ExecutionTrace trace = ExecutionTrace::make("run", "thread", "env");
  EXPECT_FALSE(trace.ended_at.has_value());
  trace.mark_ended();
  const UtcTime first = *trace.ended_at;
  // Ending twice is allowed. The second time may equal the first if the clock has not moved on,
  // hence "greater or equal".
  trace.mark_ended();
  EXPECT_GE(*trace.ended_at, first);
  // Records are accepted after the end, and their execution id is not compared with the trace's:
  // sample() carries "run-1" while the trace is "run".
  trace.add_record(sample());
  trace.add_record(TraceRecord::make("fs_delete", "run", Json::object()));
  ASSERT_EQ(trace.records.size(), 2u);
  EXPECT_EQ(trace.records[1].operation_type, "fs_delete");
}

TEST(ExecutionTraceValue, JsonRecordsMayBeLeftOutButNotNull) {
  // The head has no closing brace, so each check below completes the object in its own way.
  const std::string head =
      R"({"execution_id":"e","thread_id":"t","environment_id":"v","started_at":"2026-01-01T00:00:00Z")";
  auto without = read_record_text<ExecutionTrace>(head + "}");
  ASSERT_TRUE(without.has_value()) << without.error().display();
  EXPECT_TRUE(without->records.empty());
  EXPECT_FALSE(without->ended_at.has_value());
  // A missing list means no records, but an explicit null is an error, in contrast to optional
  // members, for which null means no value.
  EXPECT_FALSE(read_record_text<ExecutionTrace>(head + R"(,"records":null})").has_value());
}

TEST(CheckpointInfoValue, FreshCheckpointHasIdAndNoDescription) {
  const CheckpointInfo a = CheckpointInfo::make("tree", "anchor", "env", 7);
  const CheckpointInfo b = CheckpointInfo::make("tree", "anchor", "env", 7);
  // 36 characters are the 32 hex digits and 4 hyphens of a UUID. Equal arguments still give
  // different ids, so two checkpoints of the same tree remain distinct.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.sequence, 7u);
  EXPECT_FALSE(a.description.has_value());
}

}  // namespace
}  // namespace zv
