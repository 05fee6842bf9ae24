// What the method reference and the README say the engine answers, asked of the real binary:
// ingestion on a normal and a `--remote` engine and where its anchors come from, the trace reads,
// the queue, patches, pruning and deletion, and a command's working directory and window.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/narrative_engine.hpp"
#include "shadow_git/tar_fixture.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

// The fixed text of a refused ingestion (and of the other refused references).
const Json kRefusedReferenceA = {
    {"code", -32002},
    {"message",
     R"(AsyncDb error: Sqlite("Execute returned results - did you mean to call query?"))"}};

// One stamp serves both time fields of the imported rows; no test here compares it, so its value
// is free as long as the import accepts it.
constexpr std::string_view kImportedTimeA = "2025-01-01T00:00:00+00:00";

// The id doubles as the name, and the parent is null, so the row depends on no other environment
// in the bundle.
Json imported_environment_a(const std::string& id) {
  return {{"id", id},
          {"name", id},
          {"mode", "local"},
          {"created_at", kImportedTimeA},
          {"updated_at", kImportedTimeA},
          {"status", "active"},
          {"parent_environment_id", nullptr},
          {"metadata", nullptr}};
}

// An anchor as the `anchor_tree_refs` of a unified bundle's narrative carry it.
Json imported_anchor_a(const std::string& id, const std::string& thread_id,
                       const std::string& environment_id) {
  // The thread and environment are the caller's to choose, since the tests need one anchor in the
  // engine's own environment and one in an imported environment. The tree hash is the same "t0"
  // that `ingestion_a` puts in its `base_anchor`.
  return {{"id", id},
          {"tree_hash", "t0"},
          {"thread_id", thread_id},
          {"environment_id", environment_id},
          {"is_materialized", false},
          {"created_at", kImportedTimeA},
          {"registered_at", nullptr},
          {"registered_by", nullptr},
          {"status", "active"},
          {"spawn_count", 0},
          {"last_spawn_at", nullptr},
          {"metadata", nullptr}};
}

// An ingestion whose one record touches `p1`; `base_anchor` names rows that exist nowhere.
Json ingestion_a(const std::string& execution_id, const std::string& thread_id,
                 const std::string& environment_id, const std::string& source,
                 const std::string& anchor) {
  // Two environments go in: `environment_id` is the ingestion's own, while `source` lands in the
  // checkpoint only. All five arguments are strings, so a swapped pair still compiles: the order
  // is execution, thread, environment, checkpoint source, checkpoint anchor.
  return Json{
      {"execution_id", execution_id},
      {"thread_id", thread_id},
      {"environment_id", environment_id},
      {"records", {{{"operation_type", "fs_write"}, {"details", nullptr}, {"file_path", "p1"}}}},
      {"changeset",
       {{"base_tree_hash", "b"},
        {"file_changes", {{{"path", "p1"}, {"content", "1"}, {"operation", "added"}}}},
        {"deleted_files", Json::array()}}},
      {"base_anchor",
       {{"tree_hash", "t0"}, {"thread_id", "no-thread"}, {"environment_id", "no-env"}}},
      {"checkpoint",
       {{"tree_hash", "t1"},
        {"base_anchor_id", anchor},
        {"source_environment_id", source},
        {"sequence", 1}}},
  };
}

// Adds to the narrative fixture an engine with a known shell, handmade bundles and readers for a
// session's notifications. HOME and the bundles live in temporary folders of their own, so files
// put there do not turn up in snapshots of the workspace `dir_`.
class DocumentedEngineA : public NarrativeEngine {
 protected:
  // Uses the running engine, so `start` or `start_with_shell` has to come first.
  Json error(std::string_view method, const Json& params = Json()) {
    return expect_error(*engine_, method, params);
  }

  // The engine with a bash on an empty HOME, started in `cwd` (the workspace when empty).
  void start_with_shell(const fs::path& cwd = {}) {
    // The workspace is given as an argument as well, so that it stays `dir_` when `cwd` moves the
    // process elsewhere; the test of relative directories depends on the two being different.
    EngineOptions options =
        EngineProcess::in_workspace(dir_.path(), {"--workspace", dir_.path().string()});
    if (!cwd.empty()) options.cwd = cwd;
    // With an empty HOME, bash finds no personal start-up files there that could change the prompt
    // or add output to what the tests read.
    options.env = {{"HOME", home_.path().string()}, {"SHELL", "/bin/bash"}};
    engine_ = std::make_unique<EngineProcess>(std::move(options));
    // One answered request shows that the engine is up before the test goes on.
    ASSERT_TRUE(call("fs_exists", {{"path", "."}}).contains("result"));
  }

  // A unified bundle holding only a narrative with these environments and anchors.
  fs::path narrative_bundle(const Json& environments, const Json& anchors) {
    // The document starts with its header fields, then gets an empty array for each table the test
    // does not fill, so an import meets the full set of keys and no rows beyond the caller's.
    Json document = {{"version", 1}, {"source_environment_id", "env-x"}, {"exported_at", "t"}};
    for (const char* list : {"objectives", "threads", "agent_runs", "agent_loops", "snapshots",
                             "commits", "mutation_windows", "change_sets", "execution_traces",
                             "trace_records", "snapshot_imports", "snapshot_bundle_imports"}) {
      document[list] = Json::array();
    }
    document["environments"] = environments;
    document["anchor_tree_refs"] = anchors;
    const std::string tar =
        zv::testing::tar_bytes({{.name = "zevirodev.json", .data = document.dump()}});
    // The tar goes to gzip on standard input and comes back on standard output; `-n` leaves the
    // name and time out of the gzip header. The counter is raised before use, giving narrative-1,
    // narrative-2 and so on, so a second bundle in one test does not overwrite the first.
    const fs::path path =
        bundles_.write_file("narrative-" + std::to_string(++bundle_count_) + ".tar.gz",
                            run_program({"gzip", "-n", "-c"}, {}, tar).out);
    return path;
  }

  // The narrative document of a unified bundle the engine exported.
  static Json exported_narrative(const Json& exported) {
    // `-O` sends the member to standard output, so the document is parsed without unpacking
    // anything to disk.
    return Json::parse(
        run_program({"tar", "-xzOf", exported["bundle_path"].get<std::string>(), "zevirodev.json"})
            .out);
  }

  // Joins the session's chunks in the order they arrived. A terminal's output may be cut anywhere,
  // so text must be looked for in the joined string and not in a single notification.
  std::string output_of(const std::string& sid) const {
    std::string out;
    for (const Json& n : engine_->notifications()) {
      if (n["method"] == "execution.pty_data" && n["params"]["session_id"] == sid) {
        out += n["params"]["data"].get<std::string>();
      }
    }
    return out;
  }
  // The predicate ignores the notification it is handed and judges the whole output so far: with
  // "D=4" in one chunk and "2\r\n" in the next, neither chunk would match alone.
  bool wait_output(const std::string& sid, const std::function<bool(const std::string&)>& done) {
    return engine_->wait_notification([&](const Json&) { return done(output_of(sid)); })
        .has_value();
  }
  // Waits for the end of one session's shell, not of the engine process. The method is compared
  // before the session id, so the parameters of other notifications are not looked into.
  bool wait_exit(const std::string& sid) {
    return engine_
        ->wait_notification([&](const Json& n) {
          return n["method"] == "execution.exit" && n["params"]["session_id"] == sid;
        })
        .has_value();
  }

  TempDir home_;
  TempDir bundles_;
  int bundle_count_ = 0;
};

// ---- Starting a remote engine ----

// Calls that name rows which do not exist: a normal engine refuses each, a remote one stores it.
std::vector<std::pair<std::string, Json>> calls_naming_no_row_a() {
  // Both the normal and the remote test run this list, so the two engines are compared on the same
  // input. The ingestion is the one entry with a top-level `execution_id`, which the remote test
  // uses to pick it out.
  return {
      {"create_thread", {{"objective_id", "no-objective"}, {"name", "x"}}},
      {"create_agent_run", {{"thread_id", "no-thread"}, {"agent_name", "a"}}},
      {"createSnapshot", {{"agent_run_id", "no-run"}}},
      {"fs_write",
       {{"path", "a.txt"}, {"content", "x"}, {"context", {{"agent_run_id", "no-run"}}}}},
      {"ingest_remote_execution_trace",
       ingestion_a("X-unnamed", "no-thread", "no-env", "no-env", "no-anchor")},
  };
}

// The references are tried in stages: nothing named, everything named but no anchor in the
// database, one wrong name at a time after the import, and at last a full set. Each stage relies
// on the rows the one before it left.
TEST_F(DocumentedEngineA, ANormalEngineIngestsOnlyWhatNamesItsRowsAndAnImportedAnchor) {
  start();
  // The thread is real, so the refusal of X0 below can only come from its anchor.
  const std::string t = thread(objective());
  for (const auto& [method, params] : calls_naming_no_row_a()) {
    EXPECT_EQ(error(method, params)["code"], -32002) << method;
  }

  // No method makes an anchor: before the import even a fully named ingestion is refused.
  EXPECT_EQ(
      error("ingest_remote_execution_trace", ingestion_a("X0", t, "env-test", "env-test", "anc-1")),
      kRefusedReferenceA);
  // The bundle brings env-b but not env-test, which is the engine's own environment. One anchor
  // belongs to each, so that the export at the end has one to carry and one to leave out.
  const Json imported = result(
      "importUnifiedBundle",
      {{"bundle_path", narrative_bundle(Json::array({imported_environment_a("env-b")}),
                                        Json::array({imported_anchor_a("anc-1", t, "env-test"),
                                                     imported_anchor_a("anc-b", t, "env-b")}))
                           .string()}});
  EXPECT_EQ(imported["zevirodev_imported"], true);

  struct Case {
    std::string what;
    Json params;
  };
  // Each case spoils exactly one of the four names and keeps the other three valid. They share the
  // execution id X1, which is ingested for real further down: a refusal that stored anything under
  // it would make that ingestion fail as a duplicate.
  const std::vector<Case> refused = {
      {"thread", ingestion_a("X1", "no-thread", "env-test", "env-b", "anc-1")},
      {"environment", ingestion_a("X1", t, "no-env", "env-b", "anc-1")},
      {"source environment", ingestion_a("X1", t, "env-test", "no-env", "anc-1")},
      {"anchor", ingestion_a("X1", t, "env-test", "env-b", "no-anchor")},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(error("ingest_remote_execution_trace", c.params), kRefusedReferenceA) << c.what;
  }
  // The refusals left neither a queue entry nor a trace behind.
  EXPECT_EQ(result("get_pending_ingestions"), Json::array());
  EXPECT_EQ(error("get_execution_trace", {{"execution_id", "X1"}})["code"], -32030);

  // Own environment, an imported one as the checkpoint's source, an imported anchor.
  const Json first =
      result("ingest_remote_execution_trace", ingestion_a("X1", t, "env-test", "env-b", "anc-1"));
  // The answer's source is the ingestion's own `environment_id`, env-test, and not the
  // checkpoint's `source_environment_id`, which was env-b.
  EXPECT_EQ(first["source_environment_id"], "env-test");
  EXPECT_EQ(first["base_anchor_id"], "anc-1");
  // A repeated execution id gets the same error text as a missing reference, so the message does
  // not tell the two apart.
  EXPECT_EQ(
      error("ingest_remote_execution_trace", ingestion_a("X1", t, "env-test", "env-b", "anc-1")),
      kRefusedReferenceA);
  // The environments are the other way round here: the ingestion belongs to the imported env-b and
  // its checkpoint comes from the engine's own env-test.
  const Json second =
      result("ingest_remote_execution_trace", ingestion_a("X2", t, "env-b", "env-test", "anc-b"));
  // `base_anchor` made no anchor.
  EXPECT_EQ(q("SELECT group_concat(id) FROM (SELECT id FROM anchor_tree_refs ORDER BY id)"),
            "anc-1,anc-b");

  // Each ingestion stays listed, oldest first: its answer plus `ingested_at`.
  const Json pending = result("get_pending_ingestions");
  // The size is asserted first because the loop below reads both entries by index.
  ASSERT_EQ(pending.size(), 2u);
  for (const auto& [entry, answer] :
       {std::pair{pending[0], first}, std::pair{pending[1], second}}) {
    // With the time taken out of a copy, the whole objects are compared, so a field added to only
    // one of the two answers fails here.
    Json without_time = entry;
    without_time.erase("ingested_at");
    EXPECT_EQ(without_time, answer);
  }

  // An ingested trace's file entries name the ingested execution id.
  std::set<std::string> file_traces;
  // The set folds repeated entries together: what is checked is which executions touched the file,
  // not how many entries each one has.
  for (const Json& entry : result("get_file_trace", {{"file_path", "p1"}})) {
    file_traces.insert(entry["execution_id"].get<std::string>());
  }
  EXPECT_EQ(file_traces, (std::set<std::string>{"X1", "X2"}));
  EXPECT_EQ(result("get_execution_trace", {{"execution_id", "X1"}})["record_count"], 1);

  // An export carries the anchors of the engine's own environment only.
  const std::string run = agent_run(t);
  const std::string s = result("createSnapshot", {{"agent_run_id", run}})["snapshot_id"];
  const Json narrative = exported_narrative(result("exportUnifiedBundle", {{"snapshot_id", s}}));
  // anc-b is in the database too, but belongs to env-b and so stays out of the export.
  ASSERT_EQ(narrative["anchor_tree_refs"].size(), 1u);
  EXPECT_EQ(narrative["anchor_tree_refs"][0]["id"], "anc-1");
  EXPECT_EQ(narrative["environments"][0]["mode"], "local");
}

// The calls the normal engine refuses are accepted here until a unified import, after which the
// same calls are refused with the same code as there.
TEST_F(DocumentedEngineA, ARemoteEngineStoresUnnamedRowsUntilAUnifiedImport) {
  start({"--remote"});
  for (const auto& [method, params] : calls_naming_no_row_a()) {
    EXPECT_TRUE(call(method, params).contains("result")) << method;
  }
  // The stored ingestion names an anchor in its checkpoint and describes another in `base_anchor`;
  // neither became a row.
  EXPECT_EQ(q("SELECT count(*) FROM anchor_tree_refs"), "0");
  ASSERT_EQ(result("get_pending_ingestions").size(), 1u);

  const std::string s = result("createSnapshot", {{"agent_run_id", "no-run"}})["snapshot_id"];
  EXPECT_EQ(exported_narrative(
                result("exportUnifiedBundle", {{"snapshot_id", s}}))["environments"][0]["mode"],
            "remote");

  // The bundle holds no environments and no anchors, so the change in the answers below comes from
  // the import itself and not from rows it brought.
  result("importUnifiedBundle",
         {{"bundle_path", narrative_bundle(Json::array(), Json::array()).string()}});
  for (auto [method, params] : calls_naming_no_row_a()) {
    // X-unnamed was stored before the import, so sending it again would be refused as a duplicate
    // and prove nothing about the missing rows. The loop variables are copies, which is why
    // `params` can be changed.
    if (params.contains("execution_id")) params["execution_id"] = "X-after";
    EXPECT_EQ(error(method, params)["code"], -32002) << method;
  }
}

// ---- Traces ----

TEST_F(DocumentedEngineA, ARunsTraceIsReadWholeOnlyOnceCompleteAndFilesMatchAsGiven) {
  start();
  const std::string t = thread(objective());
  const std::string run = agent_run(t);
  // The three writes use three spellings: a plain name, one with "./" and an absolute path. Each
  // is recorded as it was given, which the lookups below depend on.
  const std::string absolute = (dir_.path() / "c.txt").string();
  for (const std::string& path : std::vector<std::string>{"a.txt", "./b.txt", absolute}) {
    ASSERT_TRUE(write(path, run).contains("result")) << path;
  }

  // While the run is open, reading its trace by id gives no records and a count of 0, although the
  // lists below already count the 3 writes.
  const Json open = result("get_execution_trace", {{"execution_id", run}});
  EXPECT_EQ(open["records"], Json::array());
  EXPECT_EQ(open["record_count"], 0);
  for (const char* method : {"get_thread_trace", "get_recent_traces"}) {
    // `method` is a C string, so one side is made a `std::string` to compare the text and not the
    // pointers. Only the thread's list takes a parameter.
    const Json params = method == std::string("get_thread_trace") ? Json{{"thread_id", t}} : Json();
    const Json list = result(method, params);
    ASSERT_EQ(list.size(), 1u) << method;
    EXPECT_EQ(list[0]["record_count"], 3) << method;
  }

  struct Case {
    std::string path;
    std::size_t entries;
  };
  // Paths match as text, without being normalised: a.txt was written as "a.txt", so "./a.txt" and
  // its absolute path find nothing, while the file written as "./b.txt" is found under that
  // spelling and not as "b.txt".
  const std::vector<Case> cases = {
      {"a.txt", 1},   {"./a.txt", 0}, {(dir_.path() / "a.txt").string(), 0},
      {"./b.txt", 1}, {"b.txt", 0},   {absolute, 1},
      {"c.txt", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result("get_file_trace", {{"file_path", c.path}}).size(), c.entries) << c.path;
  }
  // The file's entry carries an execution id that is not the run's, and asking for a trace by it
  // ends in the not-found error.
  const std::string trace_id =
      result("get_file_trace", {{"file_path", "a.txt"}})[0]["execution_id"];
  EXPECT_NE(trace_id, run);
  EXPECT_EQ(
      error("get_execution_trace", {{"execution_id", trace_id}}),
      (Json{{"code", -32030}, {"message", "Snapshot not found: Trace not found: " + trace_id}}));

  // Completing the run is what makes the records readable by its id: the same request that gave 0
  // now gives 3.
  result("complete_agent_run", {{"id", run}, {"status", "completed"}});
  const Json done = result("get_execution_trace", {{"execution_id", run}});
  EXPECT_EQ(done["records"].size(), 3u);
  EXPECT_EQ(done["record_count"], 3);
}

// ---- The queue ----

TEST_F(DocumentedEngineA, TasksStayPendingAndCancellingOneLeavesItsCommandRunning) {
  start_with_shell();
  const std::string run = agent_run(thread(objective()));
  // The loop waits on a FIFO of its own instead of running sleep: an interrupt that lands while
  // the shell is handing the terminal to a child it has just forked can leave the terminal with
  // that child, and the shell then reads end of input at its prompt and exits (a race of the
  // shell's job control, seen under load), which is not what this test is about.
  const Json loop = result(
      "execute_command",
      {{"command",
        R"sh(f=$(mktemp -u) && mkfifo "$f" && exec 9<>"$f" && rm "$f"; while :; do echo "L=$((n+=1))"; read -t 0.1 -u 9; done)sh"},
       {"context", {{"agent_run_id", run}}}});
  // This command ends at once, and its exit is awaited before the queue is read. The count of 2
  // below therefore includes a task whose command has already finished, and none is reported as
  // running.
  const Json quiet =
      result("execute_command",
             {{"command", "exit 0"}, {"is_mutating", false}, {"context", {{"agent_run_id", run}}}});
  const std::string sid = loop["session_id"];
  ASSERT_TRUE(wait_exit(quiet["session_id"].get<std::string>()));

  const Json status = result("get_queue_status");
  EXPECT_EQ(status["pending"], 2);
  EXPECT_EQ(status["running"], 0);
  EXPECT_EQ(status["running_tasks"], Json::array());

  // The terminal also echoes the typed command, which holds `L=$((n+=1))`. Requiring digits right
  // after "L=" counts printed lines only, and the line end is "\r\n" because the terminal turns
  // each newline into that pair.
  static const std::regex line(R"(L=\d+\r\n)");
  const auto lines = [&] {
    // The iterators point into the string, so it needs a name that outlives the counting.
    const std::string out = output_of(sid);
    return std::distance(std::sregex_iterator(out.begin(), out.end(), line),
                         std::sregex_iterator());
  };
  ASSERT_TRUE(wait_output(sid, [&](const std::string&) { return lines() >= 1; }));
  const std::string eid = loop["execution_id"];
  // A task goes by its command's execution id. Cancelling takes the pending count from 2 to 1; the
  // quiet command's task is the one left.
  EXPECT_EQ(result("cancel_task", {{"task_id", eid}}), (Json{{"success", true}, {"task_id", eid}}));
  EXPECT_EQ(result("get_queue_status")["pending"], 1);
  // A second cancel and an unknown id both come back as a normal result with `success` false, not
  // as an error.
  for (const std::string& id : {eid, std::string("no-task")}) {
    EXPECT_EQ(result("cancel_task", {{"task_id", id}})["success"], false) << id;
  }
  // The command goes on printing after its task is gone.
  const auto seen = lines();
  // One more line may already have been on its way when `seen` was taken, so two are asked for.
  EXPECT_TRUE(wait_output(sid, [&](const std::string&) { return lines() >= seen + 2; }));

  // An interrupt ends the loop and the shell takes input again. The shell drops what was typed
  // before it handled the interrupt (and an interrupt can land between the loop's commands), so
  // both are sent until the line runs.
  const auto ran = [&](const Json&) {
    // The echo of the typed line shows `D=$((6*7))`; "D=42" can appear only once the shell has
    // worked the sum out.
    return output_of(sid).find("D=42\r\n") != std::string::npos;
  };
  bool echoed = false;
  // Each attempt waits up to 2 seconds, so a shell that stays deaf costs about 40 seconds. Running
  // the line more than once does no harm, since one match is enough.
  for (int attempt = 0; attempt < 20 && !echoed; ++attempt) {
    result("pty_signal", {{"session_id", sid}, {"signal", "sigint"}});
    result("pty_write", {{"session_id", sid}, {"data", "echo \"D=$((6*7))\"\n"}});
    echoed = engine_->wait_notification(ran, std::chrono::seconds(2)).has_value();
  }
  if (!echoed) {
    // What the shell last printed and how its session ended, to tell a dead shell from a deaf one.
    const std::string out = output_of(sid);
    std::string ends;
    for (const Json& n : engine_->notifications()) {
      if (n["method"] != "execution.pty_data" && n["params"].value("session_id", "") == sid) {
        ends += n.dump() + "\n";
      }
    }
    ADD_FAILURE() << "the interrupted shell never ran the typed line; its output ends with\n"
                  << out.substr(out.size() - std::min<std::size_t>(out.size(), 400))
                  << "\nits other notifications:\n"
                  << ends;
  }

  // The sleep would outlast the test, so the close has to act on a session whose command is still
  // running.
  const Json again = result(
      "execute_command",
      {{"command", "sleep 300"}, {"is_mutating", false}, {"context", {{"agent_run_id", run}}}});
  EXPECT_EQ(result("pty_close", {{"session_id", again["session_id"]}}), (Json{{"success", true}}));
  // The session is gone at once; whether its exit is still reported races with the close.
  const Json sessions = result("list_sessions")["sessions"];
  for (const Json& session : sessions) {
    EXPECT_NE(session["id"], again["session_id"]);
  }
  EXPECT_EQ(error("pty_write", {{"session_id", again["session_id"]}, {"data", "x"}})["code"],
            -32041);
}

// ---- fs_apply_patch ----

TEST_F(DocumentedEngineA, PatchLinesAppendRemoveSubstringsOrAreSkipped) {
  start();
  const std::string run = agent_run(thread(objective()));
  const Json context = {{"agent_run_id", run}};
  struct Case {
    std::string content;
    std::string patch;
    std::string expected;
  };
  // A "-" line removes the first place its text occurs, inside a line too ("abcabc" without "bc"
  // is "aabc"), and leaves the newline: "b" gone from its own line makes an empty one. Text that
  // is not found changes nothing. A "+" line goes to the end with a newline after it but none
  // before, so "a\nb" plus "c" gives "a\nbc\n". File headers, hunk marks and context lines are
  // skipped.
  const std::vector<Case> cases = {
      {"a\nb\nc\n", "-b", "a\n\nc\n"},
      {"a\nb\nc\n", "-x", "a\nb\nc\n"},
      {"abcabc\n", "-bc", "aabc\n"},
      {"a\nb", "+c", "a\nbc\n"},
      {"a\nb\n", "+c\n+d", "a\nb\nc\nd\n"},
      {"a\nb\n", "--- a/p.txt\n+++ b/p.txt\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "a\n\nc\n"},
  };
  for (const Case& c : cases) {
    // Writing the file anew keeps one case's result out of the next.
    result("fs_write", {{"path", "p.txt"}, {"content", c.content}, {"context", context}});
    const Json patched =
        result("fs_apply_patch", {{"path", "p.txt"}, {"patch", c.patch}, {"context", context}});
    // Success is reported even for the patch whose text was not in the file.
    EXPECT_EQ(patched["success"], true) << c.patch;
    EXPECT_EQ(read_bytes(dir_.path() / "p.txt"), c.expected) << c.patch;
  }
  EXPECT_EQ(error("fs_apply_patch", {{"path", "none.txt"}, {"patch", "+x"}, {"context", context}}),
            (Json{{"code", -32060}, {"message", "File not found: none.txt"}}));
  EXPECT_FALSE(fs::exists(dir_.path() / "none.txt"));
}

// ---- Pruning and deletion ----

TEST_F(DocumentedEngineA, APruneWithoutFiltersTakesEveryLiveSnapshotButTheSparedOnes) {
  start();
  const std::string t = thread(objective());
  const std::string run = agent_run(t);
  // The newest `n` rows of the timeline, oldest first.
  const auto newest = [&](std::size_t n) {
    // The timeline comes newest first, so the loop counts down: for n = 3 it takes rows 2, 1 and
    // 0. The test `i-- > 0` stops an unsigned index at zero without wrapping. At least `n` rows
    // must exist.
    const Json rows = result("get_timeline", Json::object())["snapshots"];
    std::vector<std::string> ids;
    for (std::size_t i = n; i-- > 0;) ids.push_back(rows[i]["id"]);
    return ids;
  };
  int round = 0;
  // No parameters, a null and an empty object have to mean the same, so the request is written out
  // as raw text. Each round makes 3 new rows, and the count stays at 3 because rows pruned in
  // earlier rounds are not taken again.
  for (const std::string params : {"", R"(,"params":null)", R"(,"params":{})"}) {
    ASSERT_TRUE(write("f" + std::to_string(++round) + ".txt", run).contains("result"));
    result("createSnapshot", {{"agent_run_id", run}});
    const std::vector<std::string> made = newest(3);  // the write's two rows, the snapshot
    const Json answer = engine_->request_line(
        R"({"jsonrpc":"2.0","id":1,"method":"pruneSnapshots")" + params + "}");
    EXPECT_EQ(answer["result"], (Json{{"pruned_count", 3}, {"pruned_ids", made}})) << params;
  }

  // A committed tree and an imported snapshot are spared.
  dir_.write_file("kept.txt", "k");
  const std::string committed = result("createSnapshot", {{"agent_run_id", run}})["snapshot_id"];
  result("addCommit",
         {{"thread_id", t}, {"message", "m"}, {"snapshot_ids", Json::array({committed})}});
  const std::string archive =
      result("createSnapshotArchive", {{"snapshot_id", committed}})["archive_path"];
  const std::string imported =
      result("importSnapshotArchive", {{"archive_path", archive}, {"thread_id", t}})["snapshot_id"];
  // The new file gives the plain snapshot a tree other than the committed one, so the commit does
  // not spare it.
  dir_.write_file("plain.txt", "p");
  const std::string plain = result("createSnapshot", {{"agent_run_id", run}})["snapshot_id"];
  const Json pruned = result("pruneSnapshots", Json::object());
  EXPECT_EQ(pruned["pruned_ids"], Json::array({plain})) << committed << " " << imported;
}

// `pruned` holds positions in `hours_ago`, and the expected ids are built in that order, so the
// comparison also requires the answer to list the oldest first.
TEST_F(DocumentedEngineA, PruneFiltersNarrowWhatIsTakenAndKeepTheNewest) {
  start();
  const std::string run = agent_run(thread(objective()));
  struct Case {
    std::vector<int> hours_ago;  // one snapshot each, oldest first
    Json filters;
    std::vector<std::size_t> pruned;
  };
  // With both filters, `keep_count` counts among the rows the age filter has picked: for ages 3, 2
  // and 0 the first two are over an hour old, the newer of them is kept and only position 0 goes.
  // Counted over all three rows, the newest would be the one kept and both old ones would go. A
  // count above the number of rows takes none; 0 spares none.
  const std::vector<Case> cases = {
      {{2, 0, 0}, {{"max_age_hours", 1}}, {0}},
      {{0, 0, 0}, {{"keep_count", 1}}, {0, 1}},
      {{3, 2, 0}, {{"max_age_hours", 1}, {"keep_count", 1}}, {0}},
      {{0, 0}, {{"keep_count", 5}}, {}},
      {{0, 0}, {{"keep_count", 0}}, {0, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A thread name of its own for each case, also given to the prune, keeps the snapshots of
    // earlier cases out of its reach.
    const std::string thread_id = "prune-" + std::to_string(++n);
    std::vector<std::string> ids;
    for (const int hours : c.hours_ago) {
      ids.push_back(result("createSnapshot",
                           {{"agent_run_id", run}, {"thread_id", thread_id}})["snapshot_id"]);
      if (hours == 0) continue;
      // The snapshot is aged by rewriting its row in the database. The text is made in UTC with a
      // nine-digit fraction and an offset.
      q("UPDATE snapshots SET created_at = strftime('%Y-%m-%dT%H:%M:%S', 'now', '-" +
        std::to_string(hours) + " hours') || '.000000001+00:00' WHERE id = '" + ids.back() + "'");
    }
    Json params = c.filters;
    params["thread_id"] = thread_id;
    Json expected = Json::array();
    for (const std::size_t i : c.pruned) expected.push_back(ids[i]);
    EXPECT_EQ(result("pruneSnapshots", params)["pruned_ids"], expected) << params.dump();
  }
}

// One snapshot is deleted by id and another pruned through its thread, then both are put through
// the same reads and exports, so the two ways of removal are held to the same behaviour.
TEST_F(DocumentedEngineA, DeletedAndPrunedSnapshotsStillAnswerButExportNoBundle) {
  start();
  const std::string t = thread(objective());
  const std::string run = agent_run(t);
  // Both snapshots go into the thread "gone", so the prune below can be limited to it. The file's
  // content differs each time, which gives the comparison with the live snapshot something to
  // find.
  const auto snapshot = [&](const std::string& content) {
    dir_.write_file("a.txt", content);
    return result("createSnapshot", {{"agent_run_id", run}, {"thread_id", "gone"}})["snapshot_id"]
        .get<std::string>();
  };
  const std::string deleted = snapshot("1");
  const std::string pruned = snapshot("2");
  dir_.write_file("a.txt", "3");
  const std::string live = result("createSnapshot", {{"agent_run_id", run}})["snapshot_id"];
  EXPECT_EQ(result("deleteSnapshot", {{"snapshot_id", deleted}}), (Json{{"deleted", true}}));
  // Only the second id comes back: the snapshot already deleted is not pruned again, and the live
  // one is outside the thread.
  EXPECT_EQ(result("pruneSnapshots", {{"thread_id", "gone"}})["pruned_ids"], Json::array({pruned}));
  // Deleting an id that was never there gives the same answer as a real deletion.
  EXPECT_EQ(result("deleteSnapshot", {{"snapshot_id", "no-snapshot"}}), (Json{{"deleted", true}}));

  const Json timeline = result("get_timeline", Json::object())["snapshots"];
  for (const std::string& id : {deleted, pruned}) {
    EXPECT_EQ(result("get_snapshot", {{"id", id}})["id"], id);
    EXPECT_TRUE(std::any_of(timeline.begin(), timeline.end(), [&](const Json& row) {
      return row["id"] == id;
    })) << id;
    EXPECT_EQ(result("diff_snapshots", {{"from_snapshot", id}, {"to_snapshot", live}})["modified"],
              Json::array({"a.txt"}))
        << id;
    // The ref is named after the snapshot's thread and id. Both exports hand it to git, which
    // cannot resolve it, and git's message goes on after the quoted name, so only the beginning is
    // compared.
    const std::string ref = "refs/snapshots/gone/" + id;
    for (const char* method : {"exportSnapshotBundle", "exportUnifiedBundle"}) {
      const Json failed = error(method, {{"snapshot_id", id}});
      EXPECT_EQ(failed["code"], -32600) << method;
      EXPECT_TRUE(failed["message"].get<std::string>().starts_with(
          "Invalid operation: git bundle create failed: fatal: ambiguous argument '" + ref + "'"))
          << failed.dump();
    }
  }
}

// ---- execute_command ----

TEST_F(DocumentedEngineA, ARelativeCwdIsTakenFromTheEnginesDirectory) {
  TempDir engine_dir;
  // Both roots get a "sub", so taking the relative path from the wrong one yields a wrong path to
  // compare and not merely a failed start.
  for (const fs::path& root : {dir_.path(), engine_dir.path()}) fs::create_directory(root / "sub");
  start_with_shell(engine_dir.path());
  const std::string run = agent_run(thread(objective()));
  const fs::path out = home_.path() / "pwd.txt";
  struct Case {
    Json cwd;
    fs::path expected;
  };
  // A relative path starts at the engine's directory, an absolute one is used as given, and null
  // means the workspace, not the directory the engine was started in.
  const std::vector<Case> cases = {
      {"sub", engine_dir.path() / "sub"},
      {(dir_.path() / "sub").string(), dir_.path() / "sub"},
      {nullptr, dir_.path()},
  };
  for (const Case& c : cases) {
    // `pwd -P` prints the path with links resolved, so the expected side is made canonical too.
    // The `exit` ends the shell, and waiting for that makes sure the file is written before it is
    // read.
    const Json started =
        result("execute_command", {{"command", "pwd -P > " + out.string() + "; exit"},
                                   {"cwd", c.cwd},
                                   {"is_mutating", false},
                                   {"context", {{"agent_run_id", run}}}});
    ASSERT_TRUE(wait_exit(started["session_id"].get<std::string>()));
    EXPECT_EQ(read_bytes(out), fs::canonical(c.expected).string() + "\n") << c.cwd.dump();
    const Json sessions = result("list_sessions")["sessions"];
    // An ended session stays listed until it is closed. The count of 1 therefore relies on the
    // `pty_close` at the end of each round.
    ASSERT_EQ(sessions.size(), 1u);
    if (c.cwd.is_string()) {
      // The list gives the directory back as it was asked for: "sub" stays "sub" and is not
      // resolved.
      EXPECT_EQ(sessions[0]["cwd"], c.cwd);
    }
    result("pty_close", {{"session_id", started["session_id"]}});
  }
}

TEST_F(DocumentedEngineA, AMutatingCommandsWindowStaysOpenAndAQuietOneHasNone) {
  start_with_shell();
  const std::string t = thread(objective());
  const std::string run = agent_run(t);
  const Json quiet =
      result("execute_command",
             {{"command", "exit 0"}, {"is_mutating", false}, {"context", {{"agent_run_id", run}}}});
  EXPECT_EQ(quiet["snapshot_before"], nullptr);
  ASSERT_TRUE(wait_exit(quiet["session_id"].get<std::string>()));
  // The quiet command left no node in the graph, so the single node found further down belongs to
  // the second command.
  EXPECT_EQ(result("get_zevirodev_graph", {{"thread_id", t}})["nodes"], Json::array());

  // `is_mutating` is left out here, and the command is treated as mutating: it gets a snapshot
  // before it runs.
  const Json mutating = result("execute_command", {{"command", "echo x > made.txt; exit 0"},
                                                   {"context", {{"agent_run_id", run}}}});
  ASSERT_TRUE(mutating["snapshot_before"].is_string());
  ASSERT_TRUE(wait_exit(mutating["session_id"].get<std::string>()));
  const Json nodes = result("get_zevirodev_graph", {{"thread_id", t}})["nodes"];
  ASSERT_EQ(nodes.size(), 1u);
  // The command has exited by now, yet its window has neither a closing snapshot nor an end time.
  // The exit of a command does not close its window.
  EXPECT_EQ(nodes[0]["snapshot_after"], nullptr);
  const Json window = result("get_mutation_window_details", {{"window_id", nodes[0]["id"]}});
  EXPECT_EQ(window["execution_id"], mutating["execution_id"]);
  EXPECT_EQ(window["snapshot_before"], mutating["snapshot_before"]);
  EXPECT_EQ(window["snapshot_after"], nullptr);
  EXPECT_EQ(window["ended_at"], nullptr);
}

}  // namespace
}  // namespace zv::e2e
