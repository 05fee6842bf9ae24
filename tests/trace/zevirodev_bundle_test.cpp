// The narrative data document: the appending writer's bytes, what the reader accepts and
// rejects, the summary, and the JSON of the unified bundle results.
#include "trace/zevirodev_bundle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "trace/zevirodev_bundle_sample.hpp"

namespace zv {
namespace {

using testing_trace::empty_bundle;
using testing_trace::kEmptyLists;
using testing_trace::small_bundle;

// Checks the bundle document from both sides: the writer's output byte by byte, and the reader by
// editing a valid document one piece at a time. The writer tests also read their text back and
// write it again, which compares bundles through their text. The reader tests take small_bundle's
// document, pass it through replaced, and check either that it reads or how its error begins. The
// closing tests cover the summary, which is computed from a bundle, and the result structs that
// carry it.
TEST(ZevirodevBundleWriter, EmptyBundleIsOneCompactTextInMemberOrder) {
  const std::string text = write_zevirodev_bundle(empty_bundle());
  // empty_bundle sets no version, so the 1 here comes from the struct's default.
  EXPECT_EQ(text,
            "{\"version\":1,\"source_environment_id\":\"env-a\",\"exported_at\":\"2026-01-"
            "02T03:04:05+00:00\"," +
                std::string(kEmptyLists) + "}");
  auto back = read_record_text<ZevirodevDataBundle>(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(write_zevirodev_bundle(*back), text);
}

TEST(ZevirodevBundleWriter, AppendedTextEqualsTheWholeDocumentWrittenAtOnce) {
  const ZevirodevDataBundle b = small_bundle();
  const std::string text = write_zevirodev_bundle(b);
  // Two separate routes to the same text: the appending writer, and a whole JSON tree written in
  // one go. They must agree on every byte, so a member added to one must be added to the other in
  // the same place.
  EXPECT_EQ(text, write_json(record_to_ordered_json(b)));

  // The forms the document promises, spot-checked in the bytes.
  for (const std::string_view piece : {
           std::string_view("\"name\":\"caf\xc3\xa9 \\\"q\\\" \\\\ /\""),
           std::string_view("\"metadata\":\"{\\\"k\\\":1}\"}"),  // environment: a string
           std::string_view("\"description\":\"line\\nbreak\\ttab\\u0001\\u001f\""),
           std::string_view("\"status\":\"failed\""),
           std::string_view("\"metadata\":{\"a\":2,\"b\":1}"),  // objective: nested, sorted
           std::string_view("\"parent_thread_id\":null"),
           std::string_view("\"metadata\":\"just a string\""),  // a JSON string value
           std::string_view("\"loop_index\":4294967295"),
           std::string_view("\"message\":\"msg\\r\\b\\f\""),
           std::string_view("\"confidence\":\"low\""),
           std::string_view("\"created_at\":\"2026-01-02T03:00:00.123456789Z\""),
           std::string_view("\"details\":null"),
           std::string_view("\"imported_refs\":\"[[\\\"refs/x\\\",\\\"abc\\\"]]\""),
           std::string_view("\"is_materialized\":true"),
           std::string_view("\"spawn_count\":7"),
           std::string_view("\"metadata\":\"[1]\"}]}"),
       }) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  }
  // The sample has a line break inside a description, so this shows that it was escaped as well as
  // that the layout is compact.
  EXPECT_EQ(text.find('\n'), std::string::npos);

  auto back = read_record_text<ZevirodevDataBundle>(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(write_zevirodev_bundle(*back), text);
}

// A small valid document; cases replace one piece of it.
std::string document() { return write_zevirodev_bundle(small_bundle()); }

// Changes only the first match, so a piece that occurs several times is edited at its earliest
// place. A missing piece fails the test; otherwise a case expecting success could pass on the
// unedited document.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ZevirodevBundleReader, AcceptsAndRejectsDocumentsByTheRules) {
  // Built once and copied for each case, so edits do not pile up.
  const std::string doc = document();
  // Includes the thread's id so that the unknown member lands inside the thread, right after its
  // first member.
  const std::string thread_start = "\"threads\":[{\"id\":\"t1\",";
  // The error is compared as a prefix, because the column at its end shifts with the length of the
  // document.
  struct Case {
    std::string name;
    std::string text;
    std::string error_start;  // empty: the document reads
  };
  // Renaming a key tests a missing member while the text stays well formed: a top-level list is
  // then reported missing, but a trace may lack its records. The null cases move the old array
  // under an unknown "x" for the same reason. The "paused" edit matches on the following
  // created_at to reach the thread's status; the environment's status is a plain string followed
  // by metadata. Numbers stop at 32 bits, so 4294967296 is one too many, while version 2 reads
  // because the reader does not insist on 1. "[]" fails on length, since records may also be
  // arrays.
  const std::vector<Case> cases = {
      {"whitespace around the value", " \n\t" + doc + "\r\n ", ""},
      {"characters after the value", doc + " x", "JSON error: trailing characters at line 1"},
      {"two values", doc + doc, "JSON error: trailing characters at line 1"},
      {"unknown top-level member",
       replaced(doc, "{\"version\"", "{\"extra\":{\"a\":[1]},\"version\""), ""},
      {"unknown member in a thread",
       replaced(doc, thread_start, thread_start + "\"colour\":[true,null],"), ""},
      {"unknown member that is not well-formed",
       replaced(doc, "{\"version\"", "{\"extra\":[1,},\"version\""), "JSON error: "},
      {"known member twice", replaced(doc, "{\"version\":1", "{\"version\":1,\"version\":1"),
       "JSON error: duplicate field `version`"},
      {"unknown member twice", replaced(doc, "{\"version\"", "{\"x\":1,\"x\":2,\"version\""),
       "JSON error: duplicate field `x`"},
      {"an empty list left out", replaced(doc, "\"snapshot_bundle_imports\":[{", "\"other\":[{"),
       "JSON error: missing field `snapshot_bundle_imports` at line 1 column"},
      {"status word outside the four",
       replaced(doc, "\"status\":\"active\",\"created_at\"",
                "\"status\":\"paused\",\"created_at\""),
       "JSON error: unknown variant `paused`, expected one of `active`, `completed`, `failed`, "
       "`cancelled`"},
      {"status word in another case", replaced(doc, "\"failed\"", "\"Failed\""),
       "JSON error: unknown variant `Failed`"},
      {"confidence word outside the two", replaced(doc, "\"low\"", "\"medium\""),
       "JSON error: unknown variant `medium`, expected `high` or `low`"},
      {"status as a one-word object", replaced(doc, "\"failed\"", "{\"failed\":null}"), ""},
      {"version 2", replaced(doc, "\"version\":1", "\"version\":2"), ""},
      {"version -1", replaced(doc, "\"version\":1", "\"version\":-1"), "JSON error: invalid value"},
      {"version past u32", replaced(doc, "\"version\":1", "\"version\":4294967296"),
       "JSON error: invalid value"},
      {"version with a fraction", replaced(doc, "\"version\":1", "\"version\":1.5"),
       "JSON error: invalid type"},
      {"version as a string", replaced(doc, "\"version\":1", "\"version\":\"1\""),
       "JSON error: invalid type"},
      {"loop index -1", replaced(doc, "\"loop_index\":4294967295", "\"loop_index\":-1"),
       "JSON error: invalid value"},
      {"spawn count past u32", replaced(doc, "\"spawn_count\":7", "\"spawn_count\":4294967296"),
       "JSON error: invalid value"},
      {"boolean as 1", replaced(doc, "\"is_materialized\":true", "\"is_materialized\":1"),
       "JSON error: invalid type"},
      {"trace records left out", replaced(doc, ",\"records\":[", ",\"ignored\":["), ""},
      {"trace records null", replaced(doc, "\"records\":[{", "\"records\":null,\"x\":[{"),
       "JSON error: invalid type: null"},
      {"environment metadata as an object",
       replaced(doc, "\"metadata\":\"{\\\"k\\\":1}\"", "\"metadata\":{\"k\":1}"),
       "JSON error: invalid type: map"},
      {"anchor metadata as a number", replaced(doc, "\"metadata\":\"[1]\"", "\"metadata\":1"),
       "JSON error: invalid type"},
      {"environment metadata null",
       replaced(doc, "\"metadata\":\"{\\\"k\\\":1}\"", "\"metadata\":null"), ""},
      {"exported_at not a time", replaced(doc, "2026-01-02T03:04:05+00:00", "whenever"), ""},
      {"record time with an offset",
       replaced(doc, "\"2026-01-02T03:00:00.123456789Z\"", "\"2026-01-02T05:00:00+02:00\""), ""},
      {"record time that is not a time",
       replaced(doc, "\"2026-01-02T03:00:00.123456789Z\"", "\"yesterday\""), "JSON error: "},
      {"a list as null", replaced(doc, "\"commits\":[{", "\"commits\":null,\"x\":[{"),
       "JSON error: invalid type: null"},
      {"not an object", "[]", "JSON error: invalid length 0"},
      {"empty text", "", "JSON error: EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    auto read = read_record_text<ZevirodevDataBundle>(c.text);
    if (c.error_start.empty()) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error().display();
      // The checks below use the error, which a successful read does not have.
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.name;
    // Broken syntax, wrong types and missing fields all share this one code, so only the message
    // tells them apart.
    EXPECT_EQ(read.error().code(), -32700) << c.name;
    EXPECT_TRUE(read.error().display().starts_with(c.error_start))
        << c.name << ": " << read.error().display();
    // The position is required for every rejection, including those where the JSON is well formed
    // but a value breaks a rule.
    EXPECT_NE(read.error().display().find(" at line "), std::string::npos) << c.name;
  }
}

TEST(ZevirodevBundleReader, ExtraMembersAreDroppedAndTimesComeBackInTheLetterForm) {
  std::string doc = document();
  // Only the first occurrence changes, the environment's created_at; its updated_at keeps the
  // original time for the last check.
  doc = replaced(doc, "\"2026-01-02T03:00:00.123456789Z\"", "\"2026-01-01T00:00:00+02:00\"");
  doc = replaced(doc, "{\"version\"", "{\"extra\":1,\"version\"");
  auto read = read_record_text<ZevirodevDataBundle>(doc);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  const std::string again = write_zevirodev_bundle(*read);
  EXPECT_EQ(again.find("extra"), std::string::npos);
  // Midnight at +02:00 is 22:00 UTC on the day before, hence the change of year. The offset is not
  // kept, and a whole second is written without a fraction.
  EXPECT_NE(again.find("\"created_at\":\"2025-12-31T22:00:00Z\""), std::string::npos);
  // The nine-digit fractions elsewhere survive unchanged.
  EXPECT_NE(again.find("\"updated_at\":\"2026-01-02T03:00:00.123456789Z\""), std::string::npos);
}

TEST(ZevirodevBundleReader, ArrayFormOfARecordReads) {
  // Puts an array in front of the existing object, so one list mixes both forms. The values are
  // matched by position: id, description, status, the two times and metadata.
  const std::string doc = replaced(document(), "\"objectives\":[{",
                                   "\"objectives\":[[\"o2\",\"d\",\"active\",\"2026-01-01T00:00:"
                                   "00Z\",\"2026-01-01T00:00:00Z\",null],{");
  auto read = read_record_text<ZevirodevDataBundle>(doc);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  ASSERT_EQ(read->objectives.size(), 2u);
  EXPECT_EQ(read->objectives[0].id, "o2");
  // The null in the last position reads as no metadata, not as metadata holding a JSON null.
  EXPECT_FALSE(read->objectives[0].metadata.has_value());
}

TEST(ZevirodevDataSummaryTest, CountsAreListLengths) {
  ZevirodevDataBundle b = small_bundle();
  b.commits.push_back(b.commits.front());  // the same commit twice still counts twice
  // The execution trace still holds its own copy of the record, so the expected 0 shows that only
  // the top-level list is counted.
  b.trace_records.clear();
  EXPECT_EQ(ZevirodevDataSummary::of(b), (ZevirodevDataSummary{.snapshots_count = 1,
                                                               .commits_count = 2,
                                                               .execution_traces_count = 1,
                                                               .trace_records_count = 0,
                                                               .agent_runs_count = 1}));
}

TEST(UnifiedBundleResults, JsonMembersComeInByteOrder) {
  // Five different values, so that two swapped members would show. They are given in declared
  // order, snapshots first, while the output is sorted by name and therefore begins with
  // agent_runs_count 5.
  const ZevirodevDataSummary counts{1, 2, 3, 4, 5};
  EXPECT_EQ(write_json(record_to_json(
                ExportUnifiedBundleResult{"/a/b.tar.gz", "s1", std::nullopt, counts})),
            "{\"base_snapshot_id\":null,\"bundle_path\":\"/a/b.tar.gz\",\"snapshot_id\":\"s1\","
            "\"zevirodev_summary\":{\"agent_runs_count\":5,\"commits_count\":2,"
            "\"execution_traces_count\":3,\"snapshots_count\":1,\"trace_records_count\":4}}");
  // Empty lists and zero counts are still written out rather than omitted.
  EXPECT_EQ(write_json(record_to_json(ImportUnifiedBundleResult{{}, {}, true, {}})),
            "{\"imported_refs\":[],\"snapshot_ids\":[],\"zevirodev_imported\":true,"
            "\"zevirodev_summary\":{\"agent_runs_count\":0,\"commits_count\":0,"
            "\"execution_traces_count\":0,\"snapshots_count\":0,\"trace_records_count\":0}}");
  // A reference is a pair in the struct and a two-element array in the JSON, name first and then
  // hash.
  EXPECT_EQ(write_json(record_to_json(
                ImportUnifiedBundleResult{{{"refs/snapshots/t/s", "abc"}}, {"s"}, false, {}})),
            "{\"imported_refs\":[[\"refs/snapshots/t/s\",\"abc\"]],\"snapshot_ids\":[\"s\"],"
            "\"zevirodev_imported\":false,\"zevirodev_summary\":{\"agent_runs_count\":0,"
            "\"commits_count\":0,\"execution_traces_count\":0,\"snapshots_count\":0,"
            "\"trace_records_count\":0}}");
}

}  // namespace
}  // namespace zv
