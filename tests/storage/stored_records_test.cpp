// The JSON forms of the stored records: written in declaration order, read back from text (the
// narrative bundle) and from values (request params) with the reader's exact messages.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "snapshot_refs/snapshot_ref.hpp"
#include "storage/commit_records.hpp"
#include "storage/environment_records.hpp"
#include "storage/mutation_records.hpp"
#include "storage/snapshot.hpp"
#include "storage/zevirodev_records.hpp"

namespace zv {
namespace {

using namespace std::chrono_literals;

// `text` must be a valid time, because the parse result is dereferenced without a check.
UtcTime at(std::string_view text) { return *parse_json_time(text); }

// Goes through the ordered form, so the keys follow the record's declaration; tests can then
// compare whole strings.
template <class T>
std::string write(const T& record) {
  return write_json(record_to_ordered_json(record));
}

// The text read back, or "error: <display>".
template <class T>
std::string reread_text(std::string_view text) {
  auto r = read_record_text<T>(text);
  return r ? write(*r) : "error: " + r.error().display();
}

// Takes the other reading path: the text is parsed to a JSON value first and the record is read
// from that value. "bad test input" keeps a broken literal in a test from passing for a reader
// error.
template <class T>
std::string reread_value(std::string_view text) {
  auto value = read_json_text(text);
  if (!value) return "bad test input";
  auto r = read_record<T>(*value);
  return r ? write(*r) : "error: " + r.error().display();
}

// Takes the display text, which for a record read from text can end in the line and column. A read
// that succeeds gives a fixed sentence, so a case expecting a failure cannot pass by accident.
template <class T>
std::string message_from_text(std::string_view text) {
  auto r = read_record_text<T>(text);
  return r ? "read without error" : r.error().json().display();
}

// Like message_from_text but for the path through a parsed value, and it takes the bare message
// field instead of the display text.
template <class T>
std::string message_from_value(std::string_view text) {
  auto value = read_json_text(text);
  if (!value) return "bad test input";
  auto r = read_record<T>(*value);
  return r ? "read without error" : r.error().json().message;
}

TEST(StoredRecordsJson, ObjectiveIsWrittenInDeclarationOrderWithNullForAbsent) {
  // The half second is written as ".500": a fraction is padded to three digits here, while whole
  // seconds elsewhere in these tests are written with no fraction.
  Objective o{.id = "o",
              .description = "d",
              .status = ZevirodevStatus::Active,
              .created_at = at("2024-01-01T00:00:00.5Z"),
              .updated_at = at("2024-01-01T00:00:00.5Z"),
              .metadata = std::nullopt};
  EXPECT_EQ(
      write(o),
      R"({"id":"o","description":"d","status":"active","created_at":"2024-01-01T00:00:00.500Z",)"
      R"("updated_at":"2024-01-01T00:00:00.500Z","metadata":null})");
}

TEST(StoredRecordsJson, MetadataIsEmbeddedForNarrativeRecordsAndATextForEnvironments) {
  Objective o = Objective::make("d");
  // Json sorts its keys, so "b" before "a" in the input comes out as "a" before "b". Only the
  // record's own fields keep declaration order.
  o.metadata = Json::parse(R"({"b":1,"a":2})");
  EXPECT_NE(write(o).find(R"("metadata":{"a":2,"b":1})"), std::string::npos);

  Environment env{.id = "e",
                  .name = "n",
                  .mode = "local",
                  .created_at = at("2024-01-01T00:00:00Z"),
                  .updated_at = at("2024-01-01T00:00:00Z"),
                  .status = "active",
                  .metadata = R"({"b":1})"};
  // An environment's metadata is a string, so its JSON text is written as a string literal with
  // the inner quotes escaped, not as an object.
  EXPECT_NE(write(env).find(R"("metadata":"{\"b\":1}")"), std::string::npos);
}

// Every record kind: write, read the text back, write again: the same text; reading the same
// text as a value gives the same record.
TEST(StoredRecordsJson, EveryRecordKindRoundTrips) {
  // One time with all nine fraction digits and one without a fraction, so a round trip that cut or
  // padded the digits would change the text.
  const UtcTime t1 = at("2024-05-01T10:00:00.123456789Z");
  const UtcTime t2 = at("2024-05-01T12:00:00Z");

  Snapshot snapshot = Snapshot::make("abc");
  snapshot.agent_run_id = "run";

  MutationWindow window = MutationWindow::make("exec", "before", "run");
  window.snapshot_after = "after";
  window.confidence = ConfidenceLevel::Low;
  window.ended_at = t2;
  // Left without snapshot_after, ended_at or a chosen confidence, to cover the nulls and the
  // default that are checked at the end of the test.
  MutationWindow open_window = MutationWindow::make("exec", "before", "run");

  ChangeSet change = ChangeSet::make("w", "a.txt", "modify");
  // Line breaks and quotes must be escaped on writing and restored on reading for the text to come
  // back unchanged.
  change.content_before = "old\n";
  change.content_after = "new \"quoted\"\n";
  change.diff = "@@ -1 +1 @@\n";

  Objective objective = Objective::make("goal");
  // An integer, a fraction and a null inside an array: each must keep its kind, as 1 read back as
  // 1.0 would alter the text.
  objective.metadata = Json::parse(R"({"k":[1,2.5,null]})");
  objective.status = ZevirodevStatus::Cancelled;

  Thread thread = Thread::make("o", "main");
  thread.parent_thread_id = "p";
  thread.status = ZevirodevStatus::Completed;

  AgentRun run = AgentRun::make("t", "agent");
  run.ended_at = t1;
  run.status = ZevirodevStatus::Failed;

  // 4294967295 is the largest 32-bit unsigned value. The failure cases further down show that the
  // next number up is refused.
  AgentLoop loop{.id = "l",
                 .agent_run_id = "r",
                 .loop_index = 4294967295u,
                 .status = ZevirodevStatus::Active,
                 .started_at = t1,
                 .ended_at = std::nullopt};

  // The metadata is deliberately not valid JSON. It still round-trips because an environment
  // carries it as plain text and nothing parses it.
  Environment env{.id = "e",
                  .name = "laptop",
                  .mode = "remote",
                  .parent_environment_id = "root",
                  .created_at = t1,
                  .updated_at = t2,
                  .status = "active",
                  .metadata = "{not json"};

  // Mixes set fields with absent optionals, which are written as null and must be read back as
  // absent.
  AnchorRecord anchor{.id = "a",
                      .tree_hash = "tree",
                      .thread_id = "t",
                      .environment_id = "e",
                      .is_materialized = true,
                      .created_at = t1,
                      .registered_at = std::nullopt,
                      .registered_by = std::nullopt,
                      .status = "revoked",
                      .spawn_count = 7,
                      .last_spawn_at = std::nullopt,
                      .metadata = std::nullopt};

  CommitRecord commit = CommitRecord::make("c1", "tree", "t", "message", "env");
  commit.notes = "note";
  SnapshotImport import = SnapshotImport::make("s", "archive");
  import.previous_snapshot_id = "prev";
  // imported_refs is a string that happens to hold JSON, so it is written with escaped quotes
  // rather than as a nested array.
  SnapshotBundleImport bundle = SnapshotBundleImport::make(R"([["refs/x","abc"]])");
  bundle.bundle_path = "/tmp/b.bundle";

  // The std::function members hide the record type, so kinds of different C++ types fit in one
  // table and share one loop. Each row must name the same type in its readers as in the record it
  // writes.
  struct Case {
    const char* kind;
    std::string text;
    std::function<std::string(std::string_view)> from_text;
    std::function<std::string(std::string_view)> from_value;
  };
  const Case cases[] = {
      {"Snapshot", write(snapshot), reread_text<Snapshot>, reread_value<Snapshot>},
      {"MutationWindow", write(window), reread_text<MutationWindow>, reread_value<MutationWindow>},
      {"MutationWindow (open)", write(open_window), reread_text<MutationWindow>,
       reread_value<MutationWindow>},
      {"ChangeSet", write(change), reread_text<ChangeSet>, reread_value<ChangeSet>},
      {"Objective", write(objective), reread_text<Objective>, reread_value<Objective>},
      {"Thread", write(thread), reread_text<Thread>, reread_value<Thread>},
      {"AgentRun", write(run), reread_text<AgentRun>, reread_value<AgentRun>},
      {"AgentLoop", write(loop), reread_text<AgentLoop>, reread_value<AgentLoop>},
      {"Environment", write(env), reread_text<Environment>, reread_value<Environment>},
      {"AnchorRecord", write(anchor), reread_text<AnchorRecord>, reread_value<AnchorRecord>},
      {"CommitRecord", write(commit), reread_text<CommitRecord>, reread_value<CommitRecord>},
      {"SnapshotImport", write(import), reread_text<SnapshotImport>, reread_value<SnapshotImport>},
      {"SnapshotBundleImport", write(bundle), reread_text<SnapshotBundleImport>,
       reread_value<SnapshotBundleImport>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Comparing texts instead of records needs no equality operator on the record types, and the
    // failure output shows the field that changed.
    EXPECT_EQ(c.from_text(c.text), c.text);
    EXPECT_EQ(c.from_value(c.text), c.text);
  }

  // A round trip alone would not notice a wrong form that is written and read consistently, so a
  // few exact fragments are pinned here.
  EXPECT_NE(write(open_window).find(R"("snapshot_after":null,"confidence":"high")"),
            std::string::npos);
  EXPECT_NE(write(bundle).find(R"("imported_refs":"[[\"refs/x\",\"abc\"]]")"), std::string::npos);
  EXPECT_NE(write(anchor).find(R"("is_materialized":true)"), std::string::npos);
}

TEST(StoredRecordsJson, ArrayFormAndOffsetsReadAsUtc) {
  // In the array form the values are matched by position, in declaration order. Midnight on 1
  // January at +01:00 is 23:00 UTC on 31 December, so the written year changes to 2023.
  EXPECT_EQ(
      reread_text<Objective>(R"(["o","d","completed","2024-01-01T00:00:00Z",)"
                             R"("2024-01-01T00:00:00+01:00",null])"),
      R"({"id":"o","description":"d","status":"completed","created_at":"2024-01-01T00:00:00Z",)"
      R"("updated_at":"2023-12-31T23:00:00Z","metadata":null})");
  // Blank for "T" and "UTC" for the offset are read too.
  EXPECT_EQ(
      reread_text<Snapshot>(R"({"id":"s","tree_hash":"h","created_at":"2024-01-01 10:00:00utc"})"),
      R"({"id":"s","tree_hash":"h","created_at":"2024-01-01T10:00:00Z","agent_run_id":null,)"
      R"("description":null})");
}

// A record read from JSON never holds a JSON null as its metadata, and optional keys may be
// missing; unknown keys are skipped.
TEST(StoredRecordsJson, OptionalKeysMayBeMissingOrNullAndUnknownKeysAreSkipped) {
  // environment_id is not a field of Thread, and its value is nested, so the reader has to skip
  // the whole object and not just one token. parent_thread_id is missing from the input and is
  // still written, as null.
  EXPECT_EQ(
      reread_text<Thread>(R"({"environment_id":{"x":[1]},"id":"t","objective_id":"o","name":"n",)"
                          R"("status":"active","created_at":"2024-01-01T00:00:00Z",)"
                          R"("updated_at":"2024-01-01T00:00:00Z","metadata":null})"),
      R"({"id":"t","objective_id":"o","name":"n","parent_thread_id":null,"status":"active",)"
      R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","metadata":null})");
  // A status may also come as an object with the variant name as its key and null as its value;
  // {"failed":null} reads the same as "failed". The null metadata and the missing ended_at both
  // end up as empty optionals.
  auto run = read_record_text<AgentRun>(
      R"({"id":"r","thread_id":"t","agent_name":"a","status":{"failed":null},)"
      R"("started_at":"2024-01-01T00:00:00Z","metadata":null})");
  ASSERT_TRUE(run.has_value()) << run.error().display();
  EXPECT_EQ(run->status, ZevirodevStatus::Failed);
  EXPECT_FALSE(run->metadata.has_value());
  EXPECT_FALSE(run->ended_at.has_value());
}

TEST(StoredRecordsJson, ReadingFailuresNameWhatIsWrong) {
  // The value includes its own JSON quotes, so it can be spliced into the texts below directly
  // after a colon.
  const std::string kTime = R"("2024-01-01T00:00:00Z")";
  // `message` is computed while the table is built, so the row chooses the record type and the
  // reading path. `expected_start` is only the beginning of the message, which leaves columns and
  // other trailing detail open.
  struct Case {
    const char* what;
    std::string message;
    std::string expected_start;
  };
  // Reading stops at the first problem, which is why many inputs are incomplete:
  // {"id":"w","confidence":"Low"} is reported for its variant, not for the fields it lacks.
  // Missing fields are reported only once the object has ended. The array form is stricter than
  // the object form: an Objective of five values is refused although the absent sixth, metadata,
  // may be left out of an object.
  const Case cases[] = {
      {"thread without name",
       message_from_text<Thread>(R"({"id":"t","objective_id":"o","status":"active","created_at":)" +
                                 kTime + R"(,"updated_at":)" + kTime + "}"),
       "missing field `name` at line 1 column "},
      {"objective without status",
       message_from_value<Objective>(R"({"id":"o","description":"d","created_at":)" + kTime +
                                     R"(,"updated_at":)" + kTime + "}"),
       "missing field `status`"},
      {"objective with id twice",
       message_from_text<Objective>(R"({"id":"o","id":"p","description":"d"})"),
       "duplicate field `id`"},
      {"status in another case",
       message_from_text<Objective>(R"({"id":"o","description":"d","status":"Paused"})"),
       "unknown variant `Paused`, expected one of `active`, `completed`, `failed`, `cancelled`"},
      {"confidence in another case",
       message_from_text<MutationWindow>(R"({"id":"w","confidence":"Low"})"),
       "unknown variant `Low`, expected `high` or `low`"},
      {"window without confidence",
       message_from_value<MutationWindow>(R"({"id":"w","execution_id":"e","snapshot_before":"b",)"
                                          R"("started_at":)" +
                                          kTime + R"(,"agent_run_id":"r"})"),
       "missing field `confidence`"},
      {"ended_at present but not a time",
       message_from_value<AgentRun>(R"({"id":"r","thread_id":"t","agent_name":"a",)"
                                    R"("status":"active","started_at":)" +
                                    kTime + R"(,"ended_at":"soon"})"),
       "input contains invalid characters"},
      {"time of the wrong kind",
       message_from_value<Snapshot>(R"({"id":"s","tree_hash":"h","created_at":5})"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"objective array one short",
       message_from_value<Objective>(
           R"(["o","d","completed","2024-01-01T00:00:00Z","2024-01-01T00:00:00Z"])"),
       "invalid length 5, expected struct Objective with 6 elements"},
      {"snapshot array one long",
       message_from_value<Snapshot>(R"(["s","h","2024-01-01T00:00:00Z",null,null,null])"),
       "invalid length 6, expected fewer elements in array"},
      {"change set array short", message_from_text<ChangeSet>(R"(["c","w"])"),
       "invalid length 2, expected struct ChangeSet with 8 elements"},
      {"commit as a string", message_from_value<CommitRecord>(R"("c")"),
       "invalid type: string \"c\", expected struct CommitRecord"},
      {"imported refs as an array",
       message_from_value<SnapshotBundleImport>(R"({"id":"b","imported_at":)" + kTime +
                                                R"(,"imported_refs":[]})"),
       "invalid type: sequence, expected a string"},
      {"loop index negative",
       message_from_value<AgentLoop>(R"({"id":"l","agent_run_id":"r","loop_index":-1})"),
       "invalid"},
      {"loop index too large",
       message_from_value<AgentLoop>(R"({"id":"l","agent_run_id":"r","loop_index":4294967296})"),
       "invalid"},
      {"spawn count fraction", message_from_value<AnchorRecord>(R"({"id":"a","spawn_count":1.5})"),
       "invalid type"},
      {"is_materialized as 1",
       message_from_value<AnchorRecord>(R"({"id":"a","is_materialized":1})"),
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // substr returns a shorter message whole, so a message that ends too early fails the
    // comparison instead of throwing.
    EXPECT_EQ(c.message.substr(0, c.expected_start.size()), c.expected_start) << c.message;
  }
  EXPECT_NE(cases[0].message.find(" at line 1 column "), std::string::npos);
}

// A successful read and an error share the `expected` column, so "r" and the empty text stand for
// ids that were read and the other rows for display texts.
TEST(ExecutionContextJson, ReadsFromTheContextValueWithExactMessages) {
  struct Case {
    const char* input;
    std::string expected;  // the display text, or the agent run id read
  };
  // Only a missing or null agent_run_id is refused; an empty string is a valid id here. In the
  // array form the metadata may be left off, so ["r"] is read, while [] lacks the id and a third
  // value is one too many.
  const Case cases[] = {
      {R"({"metadata":{}})", "JSON error: missing field `agent_run_id`"},
      {R"({"agent_run_id":null})", "JSON error: invalid type: null, expected a string"},
      {R"([])", "JSON error: invalid length 0, expected struct ExecutionContext with 2 elements"},
      {R"(["r",null,3])", "JSON error: invalid length 3, expected fewer elements in array"},
      {R"("r")", "JSON error: invalid type: string \"r\", expected struct ExecutionContext"},
      {R"(["r"])", "r"},
      {R"({"agent_run_id":"","other":1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The inputs must all be valid JSON, since the parsed value is dereferenced unchecked; the
    // errors under test come from reading the record.
    auto r = read_record<ExecutionContext>(*read_json_text(c.input));
    EXPECT_EQ(r ? r->agent_run_id : r.error().display(), c.expected);
    if (r) {
      EXPECT_FALSE(r->metadata.has_value());
    }
  }
  // The second array position is the metadata, kept as a JSON value and so compared with one.
  auto with_metadata = read_record<ExecutionContext>(*read_json_text(R"(["r",{"k":1}])"));
  ASSERT_TRUE(with_metadata.has_value());
  EXPECT_EQ(with_metadata->metadata, Json::parse(R"({"k":1})"));
}

TEST(RecordConstructors, FreshIdsAndSingleClockReadings) {
  const Objective a = Objective::make("x");
  const Objective b = Objective::make("x");
  EXPECT_NE(a.id, b.id);
  // Two separate clock readings could differ, so equal times show that make uses one reading for
  // both fields.
  EXPECT_EQ(a.created_at, a.updated_at);
  const Thread t = Thread::make("o", "");
  EXPECT_EQ(t.created_at, t.updated_at);
  // The braces copy each id into a list that lasts for the whole loop, so taking ids from
  // temporary records is fine.
  for (const std::string& id : {a.id, t.id, AgentRun::make("t", "a").id, Snapshot::make("h").id}) {
    ASSERT_EQ(id.size(), 36u);
    // In the 36-character UUID form, index 14 follows 8 digits, a hyphen, 4 digits and another
    // hyphen. It holds the version, and 4 marks a random UUID.
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
  // Callers of make do not pass a confidence; a window starts as high and is lowered by assigning
  // the field, as the round-trip test does.
  EXPECT_EQ(MutationWindow::make("e", "b", "r").confidence, ConfidenceLevel::High);
  EXPECT_FALSE(AgentRun::make("t", "a").ended_at.has_value());
}

// The slash in the thread id goes into the ref name as it is, so this thread takes up two
// components of the name. The two refs are built from equal arguments, so only the fresh id keeps
// their names apart.
TEST(SnapshotRefs, RefNameCarriesTheThreadUnescapedAndAFreshId) {
  const SnapshotRef a = SnapshotRef::make("tree", "team/thread", "env");
  const SnapshotRef b = SnapshotRef::make("tree", "team/thread", "env");
  EXPECT_EQ(a.git_ref, "refs/snapshots/team/thread/" + a.id);
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.git_ref, b.git_ref);
  EXPECT_TRUE(a.tags.empty());
  EXPECT_FALSE(a.description.has_value());
  EXPECT_EQ(a.tree_hash, "tree");
  EXPECT_EQ(a.environment_id, "env");
}

}  // namespace
}  // namespace zv
