// Unified bundles through the real engine binary: the file read back with the tar and gzip
// programs byte by byte, and imported into a second engine with its own workspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/harness.hpp"
#include "shadow_git/tar_fixture.hpp"
#include "support/nested_json.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;
using zv::testing::TarEntry;

// One engine in its own workspace below the test's directory.
struct Engine {
  fs::path ws;
  std::unique_ptr<EngineProcess> process;

  // Each engine gets a folder named after it below root, so several can share one test directory.
  // The default --remote lets rows name parents that do not exist locally.
  Engine(const fs::path& root, const std::string& name, const std::string& env,
         std::vector<std::string> extra = {"--remote"})
      : ws(root / name) {
    fs::create_directories(ws);
    EngineOptions options = EngineProcess::in_workspace(root, {"--workspace", ws.string()});
    // Relies on in_workspace placing the environment's value at index 1 of the arguments. If that
    // order changes, this line overwrites something else.
    options.args[1] = env;
    for (auto& a : extra) options.args.push_back(std::move(a));
    process = std::make_unique<EngineProcess>(std::move(options));
    // Any answer proves the database and its schema are in place.
    process->request("no_such_method");
  }
  fs::path data() const { return ws / ".ostrel"; }
  fs::path db() const { return data() / "zevirodev.db"; }
  fs::path archives() const { return data() / "archives"; }
  fs::path shadow() const { return data() / "shadow"; }
  // Gives the whole answer, error included, for tests that examine refusals; result() is for calls
  // that have to succeed and returns what they yield.
  Json call(std::string_view method, const Json& params) {
    return process->request(method, params);
  }
  Json result(std::string_view method, const Json& params) {
    return expect_result(*process, method, params);
  }
  // The folders that imports unpack into. An import that succeeds removes its folder, and one that
  // fails after creating it leaves it, so tests use this list to see how far an import got. With
  // the error code passed in, an archives folder that does not exist yet gives an empty list
  // instead of an exception.
  std::vector<fs::path> import_dirs() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(archives(), ec)) {
      if (e.path().filename().string().rfind("unified-import-", 0) == 0) found.push_back(e.path());
    }
    return found;
  }
  std::string q(const std::string& sql) const { return sqlite(db(), sql); }
};

// Engines are locals of the test bodies, so they are gone before the fixture's directory is
// destroyed. Tests usually export from engine "a" and import into engine "b", which share nothing
// but the bundle file.
class UnifiedBundleE2eTest : public ::testing::Test {
 protected:
  // A unified-looking file (made by the tar and gzip programs' formats) with the given entries.
  fs::path hand_made(const std::vector<TarEntry>& entries, const std::string& name) {
    const fs::path path = dir.path() / name;
    // The tar bytes go to gzip's standard input; -n leaves name and time out of the gzip header,
    // so equal entries give equal files.
    const CommandOutput gz = run_program({"gzip", "-n", "-c"}, {}, zv::testing::tar_bytes(entries));
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << gz.out;
    return path;
  }
  // A narrated snapshot in engine `a`: objective, thread and run made through the methods.
  std::string narrated_snapshot(Engine& a) {
    // The order follows the references: a thread needs its objective, a run its thread, a snapshot
    // its run. The file is written to "a/", so the engine passed in must be the one named "a".
    const std::string objective = a.result("create_objective", {{"description", "d"}})["id"];
    const std::string thread =
        a.result("create_thread", {{"objective_id", objective}, {"name", "main"}})["id"];
    // Kept in the fixture because callers make further snapshots under this run or look for it
    // after an import.
    run = a.result("create_agent_run", {{"thread_id", thread}, {"agent_name", "agent"}})["id"];
    dir.write_file("a/f.txt", "f");
    return a.result("createSnapshot",
                    {{"agent_run_id", run}, {"description", "from a"}})["snapshot_id"];
  }

  // The names in the archives folder, sorted.
  static std::vector<std::string> archive_names(const Engine& e) {
    // Directory iteration has no fixed order, so names are sorted before they are compared with a
    // literal list.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(e.archives(), ec)) {
      names.push_back(f.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Rows and references an import may add; all empty before one.
  static std::string what_imports_add(const Engine& e) {
    // Rows and git references go into one string, so a single comparison before and after an
    // import shows any change. An engine that has taken nothing gives "0|0|0|0|0 refs:".
    return e.q("SELECT (SELECT count(*) FROM snapshots), (SELECT count(*) FROM agent_runs), "
               "(SELECT count(*) FROM objectives), (SELECT count(*) FROM threads), "
               "(SELECT count(*) FROM snapshot_bundle_imports)") +
           " refs:" + git(e.shadow(), {"for-each-ref"});
  }

  TempDir dir;
  // Empty until narrated_snapshot() or the test itself makes a run.
  std::string run;
};

// A trace recorded in another environment and filed under `environment`: one record holding
// `details`, no file changes.
Json remote_trace(const std::string& execution_id, const std::string& environment, Json details) {
  Json record = {{"operation_type", "fs_write"}, {"file_path", "p"}};
  record["details"] = std::move(details);
  // An explicit array with one push keeps the record inside a list; braces around a single value
  // can be taken as a copy of that value.
  Json records = Json::array();
  records.push_back(std::move(record));
  return {{"execution_id", execution_id},
          {"thread_id", "remote-thread"},
          {"environment_id", environment},
          {"records", std::move(records)},
          {"changeset",
           {{"base_tree_hash", "base"},
            {"file_changes", Json::array()},
            {"deleted_files", Json::array()}}},
          {"base_anchor",
           {{"tree_hash", "t1"}, {"thread_id", "remote-thread"}, {"environment_id", "env-r"}}},
          {"checkpoint",
           {{"tree_hash", "t2"},
            {"base_anchor_id", "anc"},
            {"source_environment_id", "env-r"},
            {"sequence", 1}}}};
}

// The deepest free values every storing method accepts (123 levels) travel through a unified
// bundle into a fresh workspace; one level more is refused by each of them, storing nothing.
TEST_F(UnifiedBundleE2eTest, TheDeepestFreeValuesAcceptedTravelAndOneLevelMoreIsRefused) {
  // The two depths are neighbours, so the test pins the exact boundary.
  const Json deepest = testing_support::nested_json(123);
  const Json deeper = testing_support::nested_json(124);
  Engine a(dir.path(), "a", "env-a");
  const std::string objective =
      a.result("create_objective", {{"description", "d"}, {"metadata", deepest}})["id"];
  const std::string thread =
      a.result("create_thread",
               {{"objective_id", objective}, {"name", "main"}, {"metadata", deepest}})["id"];
  run = a.result("create_agent_run",
                 {{"thread_id", thread}, {"agent_name", "agent"}, {"metadata", deepest}})["id"];
  // The same deep value now sits in four places: the metadata of objective, thread and run, and
  // the details of a trace record.
  a.result("ingest_remote_execution_trace", remote_trace("remote-run", "env-a", deepest));

  // Apart from new names and ids, these calls differ from the accepted ones in the one extra
  // level, except for the event, which is tried in its refused form alone.
  const std::vector<std::pair<std::string, Json>> too_deep = {
      {"create_objective", {{"description", "d"}, {"metadata", deeper}}},
      {"create_thread", {{"objective_id", objective}, {"name", "x"}, {"metadata", deeper}}},
      {"create_agent_run", {{"thread_id", thread}, {"agent_name", "x"}, {"metadata", deeper}}},
      {"record_zevirodev_event", {{"event_type", "x"}, {"metadata", deeper}}},
      {"ingest_remote_execution_trace", remote_trace("remote-2", "env-a", deeper)},
  };
  for (const auto& [method, params] : too_deep) {
    const Json answer = a.call(method, params);
    // Metadata lies two levels down in the request line, so 124 levels make 126; the line is read
    // and the method refuses the value. Details lie four levels down: 123 + 4 = 127 still passes,
    // 124 + 4 = 128 does not.
    EXPECT_EQ(answer["error"]["code"], -32700) << method;
    if (method == "ingest_remote_execution_trace") {
      // A record's details sit four levels deep in the line, so one level more than a free value
      // may hold passes the line's own limit: the line reader refuses it, without an id.
      EXPECT_TRUE(answer["id"].is_null()) << answer.dump();
      // The column depends on the length of the request, so the message is compared up to that
      // point.
      EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with(
          "Parse error: recursion limit exceeded at line 1 column "))
          << answer.dump();
    } else {
      EXPECT_EQ(answer["error"]["message"], "JSON error: recursion limit exceeded") << method;
    }
  }
  // The counts are joined without separators, which works while each is a single digit. "11102"
  // reads as one objective, one thread, one run, no events and two traces.
  constexpr const char* kRows =
      "SELECT (SELECT count(*) FROM objectives) || (SELECT count(*) FROM threads) || (SELECT "
      "count(*) FROM agent_runs) || (SELECT count(*) FROM zevirodev_events) || (SELECT count(*) "
      "FROM execution_traces)";
  EXPECT_EQ(a.q(kRows), "11102");  // the run's own trace and the remote one

  // Written straight to disk, not through fs_write, so the run's trace gains no record. The single
  // trace record in the import summary below is the remote one.
  dir.write_file("a/f.txt", "f");
  const std::string s = a.result("createSnapshot", {{"agent_run_id", run}})["snapshot_id"];
  const std::string file = a.result("exportUnifiedBundle", {{"snapshot_id", s}})["bundle_path"];
  Engine b(dir.path(), "b", "env-b");
  const Json answer = b.call("importUnifiedBundle", {{"bundle_path", file}});
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["result"]["zevirodev_imported"], true);
  EXPECT_EQ(answer["result"]["zevirodev_summary"]["trace_records_count"], 1);

  // The value is checked twice in the second engine: here as parsed by the methods, further down
  // as stored text.
  const Json objective_in_b =
      b.result("get_objective", {{"id", objective}, {"include_threads", true}});
  EXPECT_EQ(objective_in_b["metadata"], deepest);
  EXPECT_EQ(objective_in_b["threads"][0]["metadata"], deepest);
  const Json trace_in_b = b.result("get_execution_trace", {{"execution_id", "remote-run"}});
  ASSERT_EQ(trace_in_b["records"].size(), 1u) << trace_in_b.dump();
  EXPECT_EQ(trace_in_b["records"][0]["details"], deepest);
  // Comparing raw columns shows that the text itself arrives unchanged, which equal parsed values
  // would not prove.
  for (const std::string sql :
       {"SELECT metadata FROM objectives", "SELECT metadata FROM threads",
        "SELECT metadata FROM agent_runs", "SELECT details FROM trace_records",
        "SELECT trace_data FROM execution_traces WHERE id = 'remote-run'"}) {
    EXPECT_EQ(b.q(sql), a.q(sql)) << sql;
  }
}

// Checks the answer, then the listing by the tar program, then the raw header bytes. Fixed mode,
// owner and time keep these headers independent of the machine and the moment of export.
TEST_F(UnifiedBundleE2eTest, TheFileHoldsTheBundleAndTheNarrativeInFixedHeaders) {
  Engine a(dir.path(), "a", "env-a");
  const std::string s = narrated_snapshot(a);
  const Json answer = a.call("exportUnifiedBundle", {{"snapshot_id", s}});
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const fs::path file = a.archives() / (s + "-unified.tar.gz");
  const Json& r = answer["result"];
  EXPECT_EQ(r["bundle_path"], file.string());
  EXPECT_EQ(r["snapshot_id"], s);
  EXPECT_TRUE(r["base_snapshot_id"].is_null());
  EXPECT_EQ(r["zevirodev_summary"]["snapshots_count"], 1);
  EXPECT_EQ(r["zevirodev_summary"]["agent_runs_count"], 1);
  const std::string line = answer.dump();
  EXPECT_LT(line.find("base_snapshot_id"), line.find("bundle_path"));
  // The leading quote keeps the search from matching inside "base_snapshot_id", which ends in the
  // same letters.
  EXPECT_LT(line.find("bundle_path"), line.find("\"snapshot_id"));
  EXPECT_LT(line.find("\"snapshot_id"), line.find("zevirodev_summary"));
  // The git bundle inside the file must not also remain in the archives folder as a file of its
  // own.
  EXPECT_FALSE(fs::exists(a.archives() / (s + ".bundle")));

  // tar prints local time; with TZ set to UTC a time of zero shows as 1970-01-01 00:00, where a
  // zone west of it would show the day before.
  const auto lines =
      split_lines(run_program({"tar", "-tvzf", file.string()}, {}, {}, {{"TZ", "UTC"}}).out);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("-rw-r--r-- 0/0 ", 0), 0u) << l;
    EXPECT_NE(l.find(" 1970-01-01 00:00 "), std::string::npos) << l;
  }
  // The last 11 characters are a space and the 10 letters of the name, so the entry has no folder
  // prefix. The next line does the same with 15.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 11), " git.bundle");
  EXPECT_EQ(lines[1].substr(lines[1].size() - 15), " zevirodev.json");

  const std::string tar = run_program({"gzip", "-dc", file.string()}).out;
  // Asserted first, because substr throws when its start lies beyond the end of the string.
  ASSERT_GE(tar.size(), 2048u);
  // The length is given explicitly because the literal holds a zero byte, at which a plain
  // conversion would stop.
  EXPECT_EQ(tar.substr(100, 8), std::string("0000644\0", 8));
  // The owner field is eight zero bytes, not octal digits, and tar still lists it as 0.
  EXPECT_EQ(tar.substr(108, 8), std::string(8, '\0'));
  // The GNU form of the magic, with two spaces and a zero byte, not the POSIX form with its
  // version digits.
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8));
  const std::string checksum = tar.substr(148, 8);
  EXPECT_EQ(checksum[7], '\0');
  std::string header = tar.substr(0, 512);
  // A tar checksum is the sum of all 512 header bytes with its own eight bytes counted as spaces,
  // so they are blanked before adding.
  header.replace(148, 8, "        ");
  unsigned sum = 0;
  // The cast matters where char is signed: bytes from 128 up would otherwise be subtracted.
  for (char c : header) sum += static_cast<unsigned char>(c);
  char expected[16];
  std::snprintf(expected, sizeof expected, "%07o", sum);
  // Seven octal digits and then a zero byte, where many writers use six digits, a zero byte and a
  // space.
  EXPECT_EQ(checksum.substr(0, 7), expected);
  // An archive ends with two zero blocks of 512 bytes, and its total length is a whole number of
  // blocks.
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
  EXPECT_EQ(tar.size() % 512, 0u);

  const std::string json = run_program({"tar", "-xzOf", file.string(), "zevirodev.json"}).out;
  // The document is a single line, and it begins with version and source environment in that
  // order.
  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_EQ(json.rfind(R"({"version":1,"source_environment_id":"env-a",)", 0), 0u) << json;
}

// The complete path between two workspaces: export from one, import into the other, and compare
// rows and reference with those of the source.
TEST_F(UnifiedBundleE2eTest, AnotherEngineTakesTheNarrativeFirstThenTheBundle) {
  Engine a(dir.path(), "a", "env-a");
  const std::string s = narrated_snapshot(a);
  const std::string file = a.result("exportUnifiedBundle", {{"snapshot_id", s}})["bundle_path"];
  // Read from the source so that the check below can show the import keeps the original time
  // instead of setting a new one.
  const std::string created = a.q("SELECT created_at FROM snapshots WHERE id = '" + s + "'");

  Engine b(dir.path(), "b", "env-b");
  const Json answer = b.call("importUnifiedBundle", {{"bundle_path", file}});
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const Json& r = answer["result"];
  EXPECT_EQ(r["snapshot_ids"], Json::array({s}));
  ASSERT_EQ(r["imported_refs"].size(), 1u);
  // Each imported reference is itself a list whose first item is the name, the same name as in the
  // exporting engine.
  EXPECT_EQ(r["imported_refs"][0][0], a.q("SELECT git_ref FROM snapshots WHERE id = '" + s + "'"));
  EXPECT_EQ(r["zevirodev_imported"], true);
  EXPECT_EQ(r["zevirodev_summary"]["snapshots_count"], 1);
  const std::string line = answer.dump();
  EXPECT_LT(line.find("imported_refs"), line.find("snapshot_ids"));
  EXPECT_LT(line.find("snapshot_ids"), line.find("zevirodev_imported"));
  // After a successful import the folder the file was unpacked into is gone.
  EXPECT_TRUE(b.import_dirs().empty());
  // The columns come back joined by "|": run, time, description, 1 for a thread that is set, and
  // the reference. Run, time and description equal the source's values.
  EXPECT_EQ(b.q("SELECT agent_run_id, created_at, description, thread_id IS NOT NULL, git_ref "
                "FROM snapshots WHERE id = '" +
                s + "'"),
            run + "|" + created + "|from a|1|" + std::string(r["imported_refs"][0][0]));
  // The recorded path points into the unpack folder, even though that folder no longer exists.
  EXPECT_NE(b.q("SELECT bundle_path FROM snapshot_bundle_imports").find("unified-import-"),
            std::string::npos);
}

// The git bundle in this file is genuine, so the narrative is the sole cause of the failure.
TEST_F(UnifiedBundleE2eTest, ANarrativeThatDoesNotReadImportsNothingAndLeavesTheFolder) {
  Engine a(dir.path(), "a", "env-a");
  const std::string s = narrated_snapshot(a);
  a.result("exportUnifiedBundle", {{"snapshot_id", s}});
  const std::string git_bundle =
      run_program({"tar", "-xzOf", (a.archives() / (s + "-unified.tar.gz")).string(), "git.bundle"})
          .out;
  const fs::path broken = hand_made(
      {{.name = "git.bundle", .data = git_bundle}, {.name = "zevirodev.json", .data = "{not json"}},
      "broken.tar.gz");
  Engine b(dir.path(), "b", "env-b");
  const Json answer = b.call("importUnifiedBundle", {{"bundle_path", broken.string()}});
  EXPECT_EQ(answer["error"]["code"], -32700) << answer.dump();
  // In contrast to a success, the unpacked folder stays, with both members in it.
  const auto left = b.import_dirs();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::exists(left[0] / "git.bundle"));
  EXPECT_TRUE(fs::exists(left[0] / "zevirodev.json"));
  // No reference was added although the git bundle could have been read: the narrative is parsed
  // before the bundle is taken in.
  EXPECT_EQ(git(b.shadow(), {"for-each-ref"}), "");
  EXPECT_EQ(b.q("SELECT count(*) FROM snapshots"), "0");
}

// The document is edited as text, since a parsed object cannot hold the same key twice.
TEST_F(UnifiedBundleE2eTest, AMetadataKeyGivenTwiceKeepsItsLastValue) {
  Engine a(dir.path(), "a", "env-a");
  const std::string s = narrated_snapshot(a);
  const fs::path file = a.archives() / (s + "-unified.tar.gz");
  a.result("exportUnifiedBundle", {{"snapshot_id", s}});
  const std::string git_bundle = run_program({"tar", "-xzOf", file.string(), "git.bundle"}).out;
  std::string json = run_program({"tar", "-xzOf", file.string(), "zevirodev.json"}).out;
  // The objective's metadata, the first member of that name in the document.
  const std::string empty = R"("metadata":null)";
  // The search starts at the objectives list so that a null metadata standing earlier in the
  // document could not be hit by mistake.
  const std::size_t at = json.find(empty, json.find(R"("objectives":[)"));
  ASSERT_NE(at, std::string::npos) << json;
  json.replace(at, empty.size(), R"("metadata":{"a":1,"b":{"c":[1],"c":"x"},"a":2})");
  const fs::path edited = hand_made(
      {{.name = "git.bundle", .data = git_bundle}, {.name = "zevirodev.json", .data = json}},
      "edited.tar.gz");

  Engine b(dir.path(), "b", "env-b");
  const Json answer = b.call("importUnifiedBundle", {{"bundle_path", edited.string()}});
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  // The later value replaces the earlier one whole, at both depths: 2 replaces 1 for "a", and
  // inside "b" the string "x" replaces the array [1] despite the different type.
  EXPECT_EQ(b.q("SELECT metadata FROM objectives"), R"({"a":2,"b":{"c":"x"}})");
}

// The two failures come at different stages, which the folders show: a missing file is noticed
// before an unpack folder is made, a file that is not gzip after it.
TEST_F(UnifiedBundleE2eTest, FilesThatAreNotGzipFailAndMissingFilesCreateNothing) {
  Engine b(dir.path(), "b", "env-b");
  const fs::path missing = dir.path() / "missing.tar.gz";
  EXPECT_EQ(b.call("importUnifiedBundle", {{"bundle_path", missing.string()}})["error"],
            Json({{"code", -32060}, {"message", "File not found: " + missing.string()}}));
  EXPECT_TRUE(b.import_dirs().empty());
  // A valid tar archive without compression, so the gzip layer is what fails.
  const fs::path plain = dir.write_file("plain.tar", zv::testing::tar_bytes({{.name = "x"}}));
  const Json answer = b.call("importUnifiedBundle", {{"bundle_path", plain.string()}});
  EXPECT_EQ(answer["error"]["code"], -32000) << answer.dump();
  const auto left = b.import_dirs();
  ASSERT_EQ(left.size(), 1u);
  // The folder was made, but nothing was unpacked into it.
  EXPECT_TRUE(fs::is_empty(left[0]));
}

// A file without a git bundle is accepted, and its empty lists add no rows. The import still has a
// lasting effect: from then on the engine checks foreign keys, despite --remote.
TEST_F(UnifiedBundleE2eTest, AnEmptyNarrativeImportsTwiceAlikeAndSwitchesForeignKeysOn) {
  const std::string empty_lists =
      R"({"version":1,"source_environment_id":"env-x","exported_at":"t","environments":[],)"
      R"("objectives":[],"threads":[],"agent_runs":[],"agent_loops":[],"snapshots":[],)"
      R"("commits":[],"mutation_windows":[],"change_sets":[],"execution_traces":[],)"
      R"("trace_records":[],"snapshot_imports":[],"snapshot_bundle_imports":[],)"
      R"("anchor_tree_refs":[]})";
  const fs::path file = hand_made({{.name = "zevirodev.json", .data = empty_lists}}, "e.tar.gz");
  Engine b(dir.path(), "b", "env-b");
  // The same call is made before and after the imports. Its objective does not exist, so it
  // succeeds while references go unchecked and fails once they are checked.
  const Json ghost_thread = {{"objective_id", "ghost"}, {"name", "x"}};
  EXPECT_TRUE(b.call("create_thread", ghost_thread).contains("result"));
  // Includes the row with the unknown objective just made; it has to survive the switch.
  const std::string rows_before = b.q("SELECT count(*) FROM threads");

  const std::string expected =
      R"({"imported_refs":[],"snapshot_ids":[],"zevirodev_imported":true,"zevirodev_summary":)"
      R"({"agent_runs_count":0,"commits_count":0,"execution_traces_count":0,)"
      R"("snapshots_count":0,"trace_records_count":0}})";
  // The second round gives the same text, so the first leaves nothing behind that a repeat would
  // trip over or report.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(b.call("importUnifiedBundle", {{"bundle_path", file.string()}})["result"].dump(),
              expected);
  }
  EXPECT_EQ(b.q("SELECT count(*) FROM threads"), rows_before);
  EXPECT_EQ(b.call("create_thread", ghost_thread)["error"]["code"], -32002);
}

// The run is inserted by SQL and the file written through the engine, after which the exported
// document is examined without an import.
TEST_F(UnifiedBundleE2eTest, TheNarrativeOfAFileWriteCarriesTheEnginesOwnEnvironment) {
  Engine a(dir.path(), "a", "env-a");
  a.q(agent_run_sql("R"));
  ASSERT_TRUE(a.call("fs_write", {{"path", (a.ws / "x.txt").string()},
                                  {"content", "x"},
                                  {"context", {{"agent_run_id", "R"}}}})
                  .contains("result"));
  a.result("createSnapshot", {{"agent_run_id", "R"}});
  // The output is used directly as an id, so exactly one snapshot may have a reference; two rows
  // would come back as two lines.
  const std::string s = a.q("SELECT id FROM snapshots WHERE git_ref IS NOT NULL");
  const std::string file = a.result("exportUnifiedBundle", {{"snapshot_id", s}})["bundle_path"];
  const std::string json = run_program({"tar", "-xzOf", file, "zevirodev.json"}).out;
  EXPECT_EQ(json.find('\n'), std::string::npos);
  // The ordered type keeps members as they stand in the text, which the comparison of the key list
  // depends on.
  const OrderedJson doc = OrderedJson::parse(json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "version", "source_environment_id", "exported_at", "environments",
                      "objectives", "threads", "agent_runs", "agent_loops", "snapshots", "commits",
                      "mutation_windows", "change_sets", "execution_traces", "trace_records",
                      "snapshot_imports", "snapshot_bundle_imports", "anchor_tree_refs"}));
  ASSERT_EQ(doc["environments"].size(), 1u);
  EXPECT_EQ(doc["environments"][0]["id"], "env-a");
  // The loop looks through all runs, so the test does not depend on how many there are or where
  // "R" stands.
  bool has_run = false;
  for (const auto& r : doc["agent_runs"]) has_run |= r["id"] == "R";
  EXPECT_TRUE(has_run);
}

// Joined to a/.ostrel/archives, the id "../../escape" would climb two folders and put the file in
// a/. Both ways of writing an archive must refuse it.
TEST_F(UnifiedBundleE2eTest, IdsThatCannotBeFileNamesWriteNothing) {
  Engine a(dir.path(), "a", "env-a");
  a.result("createSnapshot", {{"agent_run_id", "r"}});
  // Inserted by SQL, since the methods used here hand out ids and do not take one.
  a.q("INSERT INTO snapshots (id, tree_hash, created_at, git_ref) VALUES ('../../escape', "
      "'4b825dc642cb6eb9a060e54bf8d69288fbee4904', '2024-01-01T00:00:00+00:00', "
      "'refs/snapshots/t/x')");
  EXPECT_EQ(a.call("createSnapshotArchive", {{"snapshot_id", "../../escape"}})["error"],
            Json({{"code", -32600},
                  {"message",
                   "Invalid operation: Snapshot id cannot be used as a file name: ../../escape"}}));
  EXPECT_EQ(a.call("exportUnifiedBundle", {{"snapshot_id", "../../escape"}})["error"]["code"],
            -32600);
  // The whole test directory is searched, so a stray file is found wherever below it the path
  // might have led.
  EXPECT_EQ(run_program({"find", dir.path().string(), "-name", "escape*"}).out, "");
}

// The link targets are real, importable members, so following the links would show up as imported
// rows and references.
TEST_F(UnifiedBundleE2eTest, LinksInTheFileAreNeverFollowedToOutsideFiles) {
  Engine a(dir.path(), "a", "env-a");
  const std::string s = narrated_snapshot(a);
  const std::string file = a.result("exportUnifiedBundle", {{"snapshot_id", s}})["bundle_path"];
  // The two members of a real unified bundle, lying outside the importing engine.
  fs::create_directories(dir.path() / "out");
  // Asserted, because if the targets were absent the import would find nothing for the wrong
  // reason.
  ASSERT_TRUE(run_program({"tar", "-xzf", file, "-C", (dir.path() / "out").string()}).status.ok());

  Engine b(dir.path(), "b", "env-b");
  // Unpacked into b/.ostrel/archives/unified-import-*/, the chain climbs to the test's folder.
  const fs::path chain =
      hand_made({{.name = "a/b", .type = '2', .link = ".."},
                 {.name = "a/c1", .type = '2', .link = "b/.."},
                 {.name = "a/c2", .type = '2', .link = "c1/.."},
                 {.name = "a/c3", .type = '2', .link = "c2/.."},
                 {.name = "a/c4", .type = '2', .link = "c3/.."},
                 {.name = "zevirodev.json", .type = '2', .link = "a/c4/out/zevirodev.json"},
                 {.name = "git.bundle", .type = '2', .link = "a/c4/out/git.bundle"}},
                "chain.tar.gz");
  // Traced from the unpack folder: a/b is that folder, c1 its parent archives, c2 .ostrel, c3 the
  // workspace b, and c4 the test's directory, where out/ lies. Each step is a relative link that
  // climbs one folder.
  const Json answer = b.call("importUnifiedBundle", {{"bundle_path", chain.string()}});
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  // The import succeeds but reports neither member: a link counts as if the entry were not there.
  EXPECT_EQ(answer["result"]["zevirodev_imported"], false);
  EXPECT_EQ(answer["result"]["imported_refs"], Json::array());
  EXPECT_EQ(git(b.shadow(), {"for-each-ref"}), "");
  EXPECT_EQ(b.q("SELECT count(*) FROM snapshots"), "0");
  EXPECT_EQ(b.q("SELECT count(*) FROM agent_runs"), "0");
}

// The narrative is genuine and comes first in the file, while git.bundle is a directory entry.
TEST_F(UnifiedBundleE2eTest, AMemberThatIsNotARegularFileFailsBeforeAnythingIsImported) {
  Engine a(dir.path(), "a", "env-a");
  const std::string s = narrated_snapshot(a);
  const std::string file = a.result("exportUnifiedBundle", {{"snapshot_id", s}})["bundle_path"];
  const std::string json = run_program({"tar", "-xzOf", file, "zevirodev.json"}).out;
  const fs::path odd =
      hand_made({{.name = "zevirodev.json", .data = json}, {.name = "git.bundle/", .type = '5'}},
                "odd.tar.gz");
  Engine b(dir.path(), "b", "env-b");
  const Json answer = b.call("importUnifiedBundle", {{"bundle_path", odd.string()}});
  EXPECT_EQ(answer["error"],
            Json({{"code", -32000}, {"message", "IO error: Is a directory (os error 21)"}}))
      << answer.dump();
  // No snapshot and no run, although the narrative alone could have been imported, so the bad
  // member is noticed before any row is written.
  EXPECT_EQ(b.q("SELECT count(*) FROM snapshots"), "0");
  EXPECT_EQ(b.q("SELECT count(*) FROM agent_runs"), "0");
  EXPECT_EQ(b.import_dirs().size(), 1u);
}

// Bytes that do not compress: the bundle's size follows the file's.
std::string unified_noise(std::size_t size) {
  std::string out(size, '\0');
  // The start value must not be zero, since shifts and exclusive-ors would then give zeros for
  // good. Being fixed, it yields the same bytes on every run, and a longer request begins with the
  // bytes of a shorter one.
  std::uint64_t x = 88172645463325252ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The top byte of the state is taken for each output byte.
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// What an export leaves when it stops while it writes: the bundle entry, the zero block held for
// the document's header, and nothing or part of the document after it; no final block, no
// trailer. Both are refused, and the importing engine gains no row and no reference.
TEST_F(UnifiedBundleE2eTest, AFileCutAfterTheBundleEntryIsRefusedWithNothingAdded) {
  Engine a(dir.path(), "a", "env-a");
  // The returned id is not needed; the call is there to set up the run that the snapshots below
  // use.
  narrated_snapshot(a);
  // Snapshot descriptions of some size, so that a cut inside the document leaves much of it.
  std::string hex;
  // 150,000 bytes become 300,000 hex digits. Each digit carries four random bits, so compression
  // can do little better than halve the text.
  for (const char c : unified_noise(150'000))
    hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  // The bundle's entry and the zero block after it end at a multiple of 64 KiB: a reader that
  // takes the inflated stream in such pieces finds the zero block whole, as an archive's end.
  std::string s;
  std::uintmax_t bundle_size = 0;
  std::size_t noise = 60'000;
  // Each round makes a snapshot, measures its bundle and corrects the noise by the distance to the
  // wanted size. It repeats because the bundle need not grow by exactly as many bytes as the
  // noise.
  for (int attempt = 0; attempt < 8 && s.empty(); ++attempt) {
    dir.write_file("a/noise.bin", unified_noise(noise));
    const std::string id =
        a.result("createSnapshot", {{"agent_run_id", run}, {"description", hex}})["snapshot_id"];
    const std::string bundle =
        a.result("exportSnapshotBundle", {{"snapshot_id", id}})["bundle_path"];
    bundle_size = fs::file_size(bundle);
    // Tar pads an entry's data to whole blocks: a bundle of 60,001 bytes takes 118 blocks, or
    // 60,416 bytes.
    const std::uintmax_t padded = (bundle_size + 511) / 512 * 512;
    // The entry's header and the zero block add 512 bytes each. The padded bundle must therefore
    // end 1024 short of a multiple of 65,536, a remainder of 64,512.
    if (padded % 65536 == 65536 - 1024) s = id;
    // Aims for a remainder of 64,256, the middle of the 512 sizes that round up to 64,512, so
    // small deviations still fit. With a remainder of 60,300 the noise grows by 3,956; with 65,000
    // it shrinks by 744.
    noise = noise + (65536 - 1024 - 256) - static_cast<std::size_t>(bundle_size % 65536);
  }
  ASSERT_FALSE(s.empty());
  const std::string file = a.result("exportUnifiedBundle", {{"snapshot_id", s}})["bundle_path"];
  // The alignment was worked out from the separate bundle, so the one inside the unified file must
  // have the same size.
  ASSERT_EQ(run_program({"tar", "-xzOf", file, "git.bundle"}).out.size(), bundle_size);
  const std::string whole = read_bytes(file);
  // After the flush that ends the bundle's entry, a stored block of 512 bytes holds the
  // document's header; a killed export leaves it as zero bytes.
  const std::string stored_block("\0\0\xff\xff\0\0\x02\xff\xfd", 9);
  // The nine bytes are the end of the flush, 00 00 ff ff, then a stored block that is not the
  // last: a zero byte, the length 512 as 00 02 and its complement ff fd. Stored data is not
  // compressed, so the entry's name can be found as plain text right after it.
  const std::size_t at = whole.find(stored_block + "zevirodev.json");
  ASSERT_NE(at, std::string::npos);
  const std::size_t header_at = at + stored_block.size();
  // The header is replaced by zeros of equal length, and half of what follows it is kept, which
  // drops the end of the stream.
  const std::string killed = whole.substr(0, header_at) + std::string(512, '\0') +
                             whole.substr(header_at + 512, (whole.size() - header_at) / 2);
  // Makes sure that well over a thousand bytes follow the zero block, so the second cut really
  // falls inside the document.
  ASSERT_GT(killed.size(), header_at + 512 + 1000);
  const std::size_t after_zero_block = header_at + 512;
  // One engine takes both cut files and then the whole one, so the last import also shows that the
  // refusals left it usable.
  Engine b(dir.path(), "b", "env-b");
  const std::string before = what_imports_add(b);
  ASSERT_EQ(before, "0|0|0|0|0 refs:");
  struct Cut {
    const char* what;
    std::size_t size;
  };
  for (const Cut& cut :
       {Cut{"after the zero block", after_zero_block}, Cut{"inside the document", killed.size()}}) {
    const fs::path cut_file =
        dir.write_file(std::string("cut-") + cut.what, killed.substr(0, cut.size));
    // Confirms with the gzip program that the file is indeed broken before the engine is asked.
    EXPECT_FALSE(run_program({"gzip", "-t", cut_file.string()}).status.ok());
    const Json answer = b.call("importUnifiedBundle", {{"bundle_path", cut_file.string()}});
    EXPECT_EQ(answer["error"],
              Json({{"code", -32000}, {"message", "IO error: unexpected end of gzip data"}}))
        << cut.what << ": " << answer.dump();
    // The bundle entry was complete in both files, yet no reference came from it.
    EXPECT_EQ(what_imports_add(b), before) << cut.what;
  }
  // The whole file still imports.
  const Json whole_answer = b.call("importUnifiedBundle", {{"bundle_path", file}});
  ASSERT_TRUE(whole_answer.contains("result")) << whole_answer.dump();
  EXPECT_EQ(whole_answer["result"]["snapshot_ids"], Json::array({s}));
}

// The file's tar stream split into two gzip members after the bundle's entry, as another
// writer may make it: both entries are read, the narrative imported with the snapshot.
TEST_F(UnifiedBundleE2eTest, ABundleInTwoGzipMembersImportsBothEntries) {
  Engine a(dir.path(), "a", "env-a");
  const std::string s = narrated_snapshot(a);
  const std::string file = a.result("exportUnifiedBundle", {{"snapshot_id", s}})["bundle_path"];
  const std::string tar = run_program({"gzip", "-dc", file}).out;
  // The split falls at the end of the first tar entry, so the second gzip member starts with the
  // narrative's header. A reader that stopped after one member would find the bundle and miss the
  // narrative.
  const fs::path split =
      dir.write_file("split-unified.tar.gz",
                     zv::testing::zlib_gzip_members(tar, {zv::testing::tar_first_entry_end(tar)}));
  Engine b(dir.path(), "b", "env-b");
  const Json answer = b.result("importUnifiedBundle", {{"bundle_path", split.string()}});
  EXPECT_EQ(answer["zevirodev_imported"], true) << answer.dump();
  EXPECT_EQ(answer["snapshot_ids"], Json::array({s}));
  EXPECT_EQ(answer["zevirodev_summary"]["agent_runs_count"], 1);
  EXPECT_EQ(b.q("SELECT description FROM snapshots WHERE id = '" + s + "'"), "from a");
  EXPECT_TRUE(b.import_dirs().empty());
}

// Both exports concern the same snapshot, so the unified one must not write its bundle over the
// earlier file named after that snapshot.
TEST_F(UnifiedBundleE2eTest, AnEarlierSnapshotBundleSurvivesTheUnifiedExport) {
  Engine a(dir.path(), "a", "env-a");
  const std::string base = narrated_snapshot(a);
  // A second file makes this snapshot differ from its base, which gives the incremental bundle
  // something to carry.
  dir.write_file("a/g.txt", "g");
  const std::string s = a.result("createSnapshot", {{"agent_run_id", run}})["snapshot_id"];
  // An incremental bundle: different bytes from the full one the unified export carries.
  const std::string bundle = a.result(
      "exportSnapshotBundle",
      {{"snapshot_id", s}, {"incremental", true}, {"base_snapshot_id", base}})["bundle_path"];
  // Read before the unified export so that there are bytes to compare with afterwards.
  const std::string earlier = read_bytes(bundle);
  ASSERT_FALSE(earlier.empty());
  const std::string file = a.result("exportUnifiedBundle", {{"snapshot_id", s}})["bundle_path"];
  // Comparing inside EXPECT_TRUE keeps a failure from printing the binary contents.
  EXPECT_TRUE(read_bytes(bundle) == earlier);
  EXPECT_NE(run_program({"tar", "-xzOf", file, "git.bundle"}).out, earlier);
  // Exactly these two names, with no temporary file beside them. "-" sorts before ".", so the
  // unified file comes first.
  EXPECT_EQ(archive_names(a), (std::vector<std::string>{s + "-unified.tar.gz", s + ".bundle"}));
}

// Exports that fail after their file was begun leave nothing in the archives folder: neither a
// part of the file under its name nor a temporary one.
TEST_F(UnifiedBundleE2eTest, AnExportThatFailsLeavesNoFile) {
  Engine a(dir.path(), "a", "env-a");
  const std::string s = narrated_snapshot(a);
  // An earlier, complete bundle lies in the folder throughout, so the test also shows that a
  // failing export leaves it alone.
  a.result("exportSnapshotBundle", {{"snapshot_id", s}});
  const std::string earlier = read_bytes(a.archives() / (s + ".bundle"));

  // The narrative fails at its last list, once the bundle entry is written.
  a.q("DROP TABLE anchor_tree_refs");
  const Json answer = a.call("exportUnifiedBundle", {{"snapshot_id", s}});
  EXPECT_EQ(answer["error"]["code"], -32002) << answer.dump();
  // The unified file had been begun when the table was found missing, and no trace of it remains.
  EXPECT_EQ(archive_names(a), (std::vector<std::string>{s + ".bundle"}));
  EXPECT_TRUE(read_bytes(a.archives() / (s + ".bundle")) == earlier);

  // The snapshot's reference is gone: git writes no bundle.
  git(a.shadow(),
      {"update-ref", "-d", a.q("SELECT git_ref FROM snapshots WHERE id = '" + s + "'")});
  // exportSnapshotBundle writes to the name the earlier bundle already has, so its failure must
  // neither remove nor shorten that file.
  for (const char* method : {"exportSnapshotBundle", "exportUnifiedBundle"}) {
    const Json failed = a.call(method, {{"snapshot_id", s}});
    // Any error will do here; the test is about what is left in the folder.
    EXPECT_TRUE(failed.contains("error")) << method << ": " << failed.dump();
    EXPECT_EQ(archive_names(a), (std::vector<std::string>{s + ".bundle"})) << method;
  }
  EXPECT_TRUE(read_bytes(a.archives() / (s + ".bundle")) == earlier);
}

}  // namespace
}  // namespace zv::e2e
