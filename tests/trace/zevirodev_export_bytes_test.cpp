// The narrative export's document, byte for byte, for a fixed history that holds every kind of
// element: several runs, ties in every ordering column, rows the export leaves out, and texts and
// times in their awkward forms. The expected bytes are kept in a file beside this test; any change
// to which rows the export selects, their order or how they are read shows up as a difference.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "trace/trace_db_fixture.hpp"
#include "trace/trace_store.hpp"
#include "trace/zevirodev_bundle.hpp"

namespace zv {
namespace {

// Rows are inserted out of time and id order, so that insertion order (rowid) decides every tie.
constexpr const char* kHistory = R"SQL(
  PRAGMA foreign_keys = OFF;
  INSERT INTO environments (id, name, mode, parent_environment_id, created_at, updated_at, status, metadata) VALUES
    ('env-g', 'golden', 'remote', 'env-parent', '2025-01-01T00:00:00+00:00', '2025-01-02T00:00:00.5+00:00', 'active', '{"note":"café","n":1}'),
    ('other', 'other', 'local', NULL, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', 'active', NULL);
  INSERT INTO objectives (id, description, status, created_at, updated_at, metadata) VALUES
    ('o2', 'line' || char(10) || 'break "quoted" \ tab' || char(9), 'weird', '2025-01-01T02:00:00+00:00', '2025-01-01T02:30:00.000001+00:00', NULL),
    ('o1', 'first objective', 'completed', '2025-01-01T01:00:00+00:00', '2025-01-01T01:00:00+00:00', '{"z":[1,2,{"b":null,"a":"x"}],"a":true}'),
    ('o3', 'never reached', 'active', '2025-01-01T03:00:00+00:00', '2025-01-01T03:00:00+00:00', NULL);
  INSERT INTO threads (id, objective_id, name, parent_thread_id, status, created_at, updated_at, metadata) VALUES
    ('t3', 'o1', 'third', NULL, 'failed', '2025-01-03T00:00:00+00:00', '2025-01-03T00:00:00+00:00', NULL),
    ('t1', 'o1', 'main €', NULL, 'active', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00.25+00:00', '{"k":"v"}'),
    ('t2', 'o2', 'side', 't1', 'cancelled', '2025-01-02T00:00:00+00:00', '2025-01-02T00:00:00+00:00', 'not json');
  INSERT INTO agent_runs (id, thread_id, agent_name, status, started_at, ended_at, metadata) VALUES
    ('r3', 't2', 'gamma', 'failed', '2025-02-01T00:00:03+00:00', '2025-02-01T01:00:00+00:00', '{"model":"m3"}'),
    ('r6', 't3', 'zeta', 'completed', '2025-02-01T00:00:06+00:00', '2025-02-01T00:00:07.123456789+00:00', NULL),
    ('r1', 't1', 'alpha', 'completed', '2025-02-01T00:00:01.123+00:00', '2025-02-01T00:10:00+00:00', '[1,"two"]'),
    ('r4', 't-missing', 'delta', 'cancelled', '2025-02-01T00:00:04+00:00', NULL, '"text"'),
    ('r2', 't1', 'beta', 'paused', '2025-02-01T00:00:02+00:00', 'garbage', NULL),
    ('r5', 't3', 'eps', 'active', '2025-02-01T00:00:05+00:00', NULL, NULL),
    ('r7', 't1', 'eta', 'active', '2025-02-01T00:00:07+00:00', NULL, NULL);
  INSERT INTO agent_loops (id, agent_run_id, loop_index, status, started_at, ended_at) VALUES
    ('l1c', 'r1', 1, 'active', '2025-02-02T00:00:03+00:00', NULL),
    ('l3', 'r3', 0, 'weird', '2025-02-02T00:00:00+00:00', 'garbage'),
    ('l1b', 'r1', 1, 'completed', '2025-02-02T00:00:02+00:00', '2025-02-02T00:00:02.5+00:00'),
    ('l1a', 'r1', 0, 'failed', '2025-02-02T00:00:01+00:00', NULL),
    ('l2x', 'r2', 4294967296, 'active', '2025-02-02T00:00:00+00:00', NULL),
    ('l6', 'r6', 4294967295, 'cancelled', '2025-02-02T00:00:00+00:00', NULL),
    ('l5', 'r5', 0, 'active', '2025-02-02T00:00:00+00:00', NULL);
  INSERT INTO snapshots (id, tree_hash, created_at, agent_run_id, description, environment_id, deleted_at) VALUES
    ('s1c', 'h1c', '2025-03-01T00:00:02+00:00', 'r1', NULL, 'env-g', NULL),
    ('s4', 'h4', '2025-03-01T00:00:00+00:00', 'r4', 'by a run without a thread', NULL, NULL),
    ('s1b', 'h1b', '2025-03-01T00:00:02+00:00', 'r1', 'tie', 'env-g', NULL),
    ('s1a', 'h1a', '2025-03-01T00:00:01+00:00', 'r1', 'first', 'env-g', NULL),
    ('s1d', 'h1d', 'garbage', 'r1', NULL, 'env-g', NULL),
    ('s2', 'h2', '2025-03-02T00:00:00+00:00', 'r2', 'elsewhere, deleted', 'other', '2025-03-03T00:00:00+00:00'),
    ('s3', 'h3', '2025-03-03T00:00:00+00:00', 'r3', NULL, NULL, NULL),
    ('s0', 'h0', '2025-03-00T00:00:00+00:00', NULL, 'no run', NULL, NULL);
  INSERT INTO mutation_windows (id, execution_id, snapshot_before, snapshot_after, confidence, started_at, ended_at, agent_run_id) VALUES
    ('w1b', 'x1', 's1a', 's1b', 'high', '2025-04-01T00:00:01+00:00', '2025-04-01T00:00:09+00:00', 'r1'),
    ('w3', 'x3', 's3', NULL, 'odd', '2025-04-03T00:00:00+00:00', NULL, 'r3'),
    ('w1a', 'x1', 's1a', NULL, 'low', '2025-04-01T00:00:01+00:00', NULL, 'r1'),
    ('w6', 'x6', 's3', NULL, 'low', '2025-04-06T00:00:00+00:00', NULL, 'r6'),
    ('w7', 'x7', 's3', NULL, 'low', '2025-04-07T00:00:00+00:00', NULL, 'r7');
  INSERT INTO change_sets (id, mutation_window_id, file_path, operation, content_before, content_after, diff, created_at) VALUES
    ('cs2', 'w1a', 'src/a.txt', 'modify', 'old', 'new', '@@ -1 +1 @@', '2025-05-01T00:00:05+00:00'),
    ('cs5', 'w3', 'gone.txt', 'delete', 'x', NULL, NULL, '2025-05-03T00:00:00+00:00'),
    ('cs1', 'w1a', 'src/a.txt', 'create', NULL, 'new' || char(10) || '"€"', NULL, '2025-05-01T00:00:05+00:00'),
    ('cs0', 'w1a', 'src/b.txt', 'create', NULL, '', '', '2025-05-01T00:00:04.000000001+00:00'),
    ('cs4', 'w1b', 'src/c.txt', 'modify', 'a', 'b', 'd', '2025-05-02T00:00:00+00:00'),
    ('csx', 'w1b', 'src/bad.txt', 'modify', NULL, NULL, NULL, 'garbage'),
    ('cs7', 'w7', 'src/not.txt', 'modify', NULL, NULL, NULL, '2025-05-07T00:00:00+00:00');
  INSERT INTO snapshot_imports (id, snapshot_id, remote_snapshot_ref_id, remote_environment_id, import_method, imported_at, previous_snapshot_id) VALUES
    ('si2', 's1a', 'ref-2', 'env-b', 'archive', '2025-06-01T00:00:00+00:00', NULL),
    ('si3', 's3', NULL, NULL, 'archive', '2025-06-03T00:00:00+00:00', 's1a'),
    ('si1', 's1a', NULL, 'env-b', 'archive', '2025-06-01T00:00:00+00:00', 's0'),
    ('si0', 's0', NULL, NULL, 'archive', '2025-06-00T00:00:00+00:00', NULL);
  INSERT INTO execution_traces (id, execution_id, thread_id, environment_id, started_at, ended_at, status, trace_data) VALUES
    ('et6', 'r6', 't3', 'env-g', '2025-07-01T00:00:06+00:00', NULL, 'active', NULL),
    ('et3', 'r3', 't2', 'env-g', '2025-07-01T00:00:03+00:00', '2025-07-01T00:00:04+00:00', 'completed',
     '[{"id":"in1","operation_type":"fs_write","timestamp":"2025-07-01T00:00:03.5+02:00","execution_id":"et3","file_path":"a","details":{"b":[1],"a":{}},"tree_hash_before":null,"tree_hash_after":"h"},{"id":"in2","operation_type":"command","timestamp":"2025-07-01T00:00:03Z","execution_id":"et3","details":null}]'),
    ('et9', 'r9', 't1', 'env-g', '2025-07-01T00:00:09+00:00', NULL, 'active', '{"not":"a list"}'),
    ('et5', 'r5', 't3', 'other', '2025-07-01T00:00:05+00:00', NULL, 'active', NULL);
  INSERT INTO trace_records (id, execution_trace_id, operation_type, timestamp, file_path, details, tree_hash_before, tree_hash_after) VALUES
    ('rec-b', 'et3', 'fs_write', '2025-08-01T00:00:02+00:00', 'b.txt', 'not json', 'h0', 'h1'),
    ('rec-a', 'et3', 'fs_read', '2025-08-01T00:00:01+00:00', NULL, '{"z":1,"a":[true,null]}', NULL, NULL),
    ('rec-c', 'et6', 'command', '2025-08-01T00:00:03.75+00:00', NULL, '"ls"', NULL, NULL),
    ('rec-d', 'et5', 'fs_write', '2025-08-01T00:00:04+00:00', NULL, '{}', NULL, NULL),
    ('rec-e', 'et3', 'fs_write', '2025-08-01T00:00:05+00:00', NULL, NULL, NULL, NULL);
  INSERT INTO commits (id, commit_hash, tree_hash, thread_id, parent_commit_id, message, notes, environment_id, main_repo_commit_hash, created_at) VALUES
    ('c2', 'ch2', 'h2', 't1', 'c1', 'second', 'n', 'env-g', 'm2', '2025-09-01T00:00:02+00:00'),
    ('c1', 'ch1', 'h1', 't1', NULL, 'first' || char(13) || char(10), NULL, 'env-g', NULL, '2025-09-01T00:00:01+00:00'),
    ('cx', 'chx', 'hx', 't1', NULL, 'elsewhere', NULL, 'other', NULL, '2025-09-01T00:00:00+00:00');
  INSERT INTO anchor_tree_refs (id, tree_hash, thread_id, environment_id, is_materialized, created_at, registered_at, registered_by, status, spawn_count, last_spawn_at, metadata) VALUES
    ('a2', 'h', 't1', 'env-g', 0, '2025-10-01T00:00:02+00:00', '2025-10-02T00:00:00+00:00', 'someone', 'revoked', 0, '2025-10-03T00:00:00.1+00:00', '{"raw":true}'),
    ('a1', 'h', 't1', 'env-g', 1, '2025-10-01T00:00:01+00:00', NULL, NULL, 'active', 3, NULL, NULL),
    ('a3', 'h', 't1', 'env-g', 0, '2025-10-01T00:00:03+00:00', NULL, NULL, 'active', -1, NULL, NULL),
    ('ax', 'h', 't1', 'other', 0, '2025-10-01T00:00:00+00:00', NULL, NULL, 'active', 0, NULL, NULL);
  PRAGMA foreign_keys = ON;
)SQL";

// The path starts from ZV_SOURCE_DIR, so the expected file is found in the source tree whatever
// directory the test runs in.
const std::filesystem::path kExpected =
    std::filesystem::path(ZV_SOURCE_DIR) / "tests/trace/golden/zevirodev_export.json";

// Binary mode keeps line endings as they are, which a byte comparison needs. A file that cannot be
// opened gives an empty string instead of an error, so the caller has to check for that.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Registers no environment of its own, unlike the fixture of the data tests: the row env-g comes
// from kHistory, with a parent, metadata and fractional seconds that a freshly registered row
// would not have.
class ZevirodevExportBytesTest : public testing_trace::TraceDbFixture {};

TEST_F(ZevirodevExportBytesTest, ExportOfAFixedHistoryIsTheKeptDocument) {
  // The history reaches runs through snapshots (r1, r2, r3, r4) and through traces of env-g (r3,
  // r6). r5 is traced in another environment only, r7 has neither, and the trace for r9 names a
  // run that does not exist.
  exec(kHistory);
  auto bundle =
      db_->call([](db::Connection& c) { return TraceStore::export_zevirodev_data(c, "env-g"); });
  ASSERT_TRUE(bundle.has_value()) << bundle.error().display();
  // Must be set before the document is written. It also means that no exported row may depend on
  // the clock: a commit with an unreadable time, for example, would be given the time of reading
  // and change the bytes on each run, so the commits above have readable times.
  bundle->exported_at = "2025-12-31T00:00:00+00:00";  // the one value the history cannot fix
  const std::string document = write_zevirodev_bundle(*bundle);

  const std::string expected = read_file(kExpected);
  // read_file returns nothing for a missing file, so this stops with a clear message before a
  // comparison that would report a difference at byte 0.
  ASSERT_FALSE(expected.empty()) << "missing " << kExpected;
  if (document != expected) {
    const std::filesystem::path actual =
        std::filesystem::path(::testing::TempDir()) / "zevirodev_export.actual.json";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the failure is reported. It can be compared with the expected file, and may
    // replace it once a change in the output is known to be intended.
    std::ofstream(actual, std::ios::binary) << document;
    // Ends as the offset of the first differing byte. When one document is a prefix of the other,
    // it ends as the length of the shorter one.
    std::size_t at = 0;
    while (at < document.size() && at < expected.size() && document[at] == expected[at]) ++at;
    // Shows up to 120 bytes, starting 40 before the difference: for byte 100 the excerpt covers
    // bytes 60 to 179. The condition keeps the subtraction from wrapping below zero when the
    // difference lies within the first 40 bytes.
    FAIL() << "the document differs from byte " << at << " on: ..."
           << document.substr(at > 40 ? at - 40 : 0, 120) << "\nwritten to " << actual;
  }
}

// The document with its export time blanked out, for comparing two exports.
std::string without_export_time(const std::string& document) {
  // Replaces the value and keeps the key, so a document that lacks the field altogether still
  // compares as different.
  return std::regex_replace(document, std::regex(R"("exported_at":"[^"]*")"),
                            R"("exported_at":"")");
}

// The unified bundle export writes the document while the export reads, in small pieces, and
// keeps stored record texts that are already in written form: the bytes are those of reading
// everything first and writing afterwards.
TEST_F(ZevirodevExportBytesTest, WritingWhileExportingGivesTheSameBytes) {
  exec(kHistory);
  // One more trace, whose records are stored exactly as the engine writes them.
  exec(
      R"SQL(INSERT INTO execution_traces (id, execution_id, thread_id, environment_id, started_at, ended_at, status, trace_data) VALUES
    ('et7', 'r7', 't1', 'env-g', '2025-07-01T00:00:07+00:00', NULL, 'active',
     '[{"id":"k1","operation_type":"fs_write","timestamp":"2025-07-01T00:00:07.250Z","execution_id":"et7","file_path":"a/\"b\"","details":{"a":[1,{"b":null}],"z":"é"},"tree_hash_before":null,"tree_hash_after":"h"}]'))SQL");
  // The reference for the comparison: the whole bundle is read first and then written in one go.
  // The trace et7 added above also makes the export reach run r7, which had neither a snapshot nor
  // a trace in env-g before.
  auto read_first =
      db_->call([](db::Connection& c) { return TraceStore::export_zevirodev_data(c, "env-g"); });
  ASSERT_TRUE(read_first.has_value()) << read_first.error().display();

  std::string streamed;
  std::size_t pieces = 0;
  // The sink appends the pieces in the order they arrive, so streamed is right only if the writer
  // emits the document strictly from front to back. Both variables are captured by reference and
  // must outlive the writer.
  ZevirodevDocumentWriter document(64, [&](std::string piece) {
    streamed += piece;
    ++pieces;
  });
  // Declared outside the call because it is used after it: the export fills it, the writer reads
  // it during the export, and finish and the checks below read it once more.
  ZevirodevDataBundle data;
  auto exported = db_->call([&](db::Connection& c) {
    // KeepWrittenText makes the export keep a stored records text as it is when it already has the
    // written form, instead of parsing it into records. The callback hands the bundle to the
    // writer while the export is still filling it.
    return TraceStore::export_zevirodev_data_into(
        c, "env-g", TraceStore::StoredRecords::KeepWrittenText, data,
        [&](const ZevirodevDataBundle& b, std::size_t complete) {
          document.write_through(b, complete);
        });
  });
  ASSERT_TRUE(exported.has_value()) << exported.error().display();
  // Has to come after the export and before streamed is compared, because the rest of the document
  // must have reached the sink by then.
  EXPECT_EQ(document.finish(data), "");
  // Without this check a writer that saved everything for one final piece would pass the byte
  // comparison just as well.
  EXPECT_GT(pieces, 20u);

  // The two exports ran at different moments, so their export times differ and are blanked on both
  // sides. Everything else must agree byte for byte, including the records of r7, which came from
  // parsed records in one document and from kept text in the other.
  EXPECT_EQ(without_export_time(streamed),
            without_export_time(write_zevirodev_bundle(*read_first)));
  // The two lists run in parallel: entry i is the text kept for trace i, or empty if that trace
  // was not kept. The loop below uses one index for both and relies on equal sizes.
  ASSERT_EQ(data.kept_records_texts.size(), data.execution_traces.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < data.execution_traces.size(); ++i) {
    if (data.kept_records_texts[i].empty()) continue;
    ++kept;
    EXPECT_EQ(data.execution_traces[i].execution_id, "r7");
    // A kept trace has its text and no parsed records. Code that uses KeepWrittenText must
    // therefore not take an empty records list to mean that the trace recorded nothing.
    EXPECT_TRUE(data.execution_traces[i].records.empty());
  }
  EXPECT_EQ(kept, 1u);  // the other stored texts are not in written form, or no list at all
}

// A thread or objective row the export reaches but cannot read fails the whole export (rows of
// the other lists that cannot be read are left out instead, as the document above shows).
TEST_F(ZevirodevExportBytesTest, UnreadableThreadOrObjectiveFailsTheExport) {
  // The damage statement breaks one row and the repair statement makes it readable again, so that
  // each case runs with a single bad row. The name appears in failure messages.
  struct Case {
    const char* name;
    const char* damage;
    const char* repair;
  };
  // x'00' is a BLOB, and a TEXT column in SQLite stores it as such without converting it. Both
  // rows are within reach of the export: t3 through run r6, and o2 through thread t2 of run r3.
  const Case cases[] = {
      {"thread name", "UPDATE threads SET name = x'00' WHERE id = 't3'",
       "UPDATE threads SET name = 'third' WHERE id = 't3'"},
      {"objective description", "UPDATE objectives SET description = x'00' WHERE id = 'o2'",
       "UPDATE objectives SET description = 'd' WHERE id = 'o2'"},
  };
  exec(kHistory);
  for (const Case& c : cases) {
    exec(c.damage);
    auto bundle = db_->call(
        [](db::Connection& conn) { return TraceStore::export_zevirodev_data(conn, "env-g"); });
    ASSERT_FALSE(bundle.has_value()) << c.name;
    // The message is checked too, so that an export failing for some unrelated reason does not
    // pass as the expected refusal.
    EXPECT_NE(bundle.error().display().find("expected TEXT, found BLOB"), std::string::npos)
        << c.name << ": " << bundle.error().display();
    // Needed before the next case: with t3 still damaged, the export would fail with the same
    // message whether or not the objective was read strictly. The repaired description differs
    // from the first one, which does not matter because its text is not compared.
    exec(c.repair);
  }
}

}  // namespace
}  // namespace zv
