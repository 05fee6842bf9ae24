// The trace methods through the engine binary: reading the traces of a real agent run, and
// ingesting traces recorded elsewhere, with and without enforced references, checked with the
// real sqlite3.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/narrative_engine.hpp"

namespace zv::e2e {
namespace {

// The complete error object, so a comparison checks code and message together. A repeated
// execution id, a sequence beyond the signed 64-bit range and an unknown anchor all produce it, so
// the answer alone does not tell them apart; the tests compare row counts as well.
const Json kMaskedError = {
    {"code", -32002},
    {"message",
     R"(AsyncDb error: Sqlite("Execute returned results - did you mean to call query?"))"}};

// The row counts of the four tables an ingestion writes.
constexpr const char* kFourTables =
    "SELECT (SELECT count(*) FROM execution_traces) || ',' || (SELECT count(*) FROM "
    "trace_records) || ',' || (SELECT count(*) FROM remote_checkpoint_refs) || ',' || (SELECT "
    "count(*) FROM trace_ingestions)";

// Each test calls start() first, with or without --remote, because the helpers talk to the engine
// held in engine_.
class TraceEngine : public NarrativeEngine {
 protected:
  // Omitted params are a null Json, which is what the first test relies on to get the "invalid
  // type: null" message.
  Json error(std::string_view method, const Json& params = Json()) {
    return expect_error(*engine_, method, params);
  }
  // This overload hides the base's thread(), so the call is qualified. Every call asks for an
  // objective of its own.
  std::string thread() { return NarrativeEngine::thread(objective()); }

  // environment_id goes to the top level, while source goes into both the base anchor and the
  // checkpoint. Passing different values shows which of the two ends up in which table. The three
  // spellings of the operation are deliberate: "Added" and "added" count as additions, "ADDED" as
  // a modification.
  static Json ingestion(const std::string& execution_id, const std::string& thread_id,
                        const std::string& environment_id, const std::string& source,
                        const std::string& base_anchor) {
    return Json{
        {"execution_id", execution_id},
        {"thread_id", thread_id},
        {"environment_id", environment_id},
        {"records",
         {{{"operation_type", "fs_write"},
           {"details", nullptr},
           {"file_path", "p1"},
           {"timestamp", "2000-01-01T00:00:00Z"}}}},
        {"changeset",
         {{"base_tree_hash", "base"},
          {"file_changes",
           {{{"path", "p1"}, {"content", "1"}, {"operation", "Added"}},
            {{"path", "p2"}, {"content", "2"}, {"operation", "added"}},
            {{"path", "p3"}, {"content", "3"}, {"operation", "ADDED"}}}},
          {"deleted_files", {"d", "n"}}}},
        {"base_anchor",
         {{"tree_hash", "t1"}, {"thread_id", thread_id}, {"environment_id", source}}},
        {"checkpoint",
         {{"tree_hash", "t2"},
          {"base_anchor_id", base_anchor},
          {"source_environment_id", source},
          {"sequence", 1}}},
    };
  }
};

// Params may be an object or an array by position, but not null. A file without traces gives an
// empty list, while an unknown execution is an error.
TEST_F(TraceEngine, ReadMethodsParamsAndEmptyAnswers) {
  start();
  EXPECT_EQ(
      error("get_file_trace"),
      (Json{{"code", -32700},
            {"message", "JSON error: invalid type: null, expected struct GetFileTraceParams"}}));
  EXPECT_EQ(error("get_file_trace", Json::array())["message"],
            "JSON error: invalid length 0, expected struct GetFileTraceParams with 1 element");
  EXPECT_EQ(result("get_file_trace", Json::array({"a.txt"})), Json::array());
  // The extra thread_id is accepted and does not cause a refusal.
  EXPECT_EQ(result("get_file_trace", {{"file_path", "a.txt"}, {"thread_id", "x"}}), Json::array());
  EXPECT_EQ(error("get_execution_trace", {{"execution_id", "nope"}}),
            (Json{{"code", -32030}, {"message", "Snapshot not found: Trace not found: nope"}}));
  EXPECT_EQ(result("get_pending_ingestions", {{"limit", 5}}), Json::array());
  // The tables are still empty here, so this shows that a limit of zero is accepted, not how it
  // cuts a list.
  EXPECT_EQ(result("get_recent_traces", {{"limit", 0}}), Json::array());
}

// The 55 traces start one minute apart, from run-00 at 10:00 to run-54 at 10:54, five more than
// the default limit of 50.
TEST_F(TraceEngine, RecentTracesNewestFirstWithinTheirLimit) {
  start();
  std::string sql = agent_run_sql("r");
  for (int i = 0; i < 55; ++i) {
    // Two digits keep the minute a valid time and make text order equal to time order: "05" sorts
    // before "10", a bare "5" would not.
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    sql +=
        "INSERT INTO execution_traces (id, execution_id, thread_id, environment_id, "
        "started_at) VALUES ('tr-" +
        n + "', 'run-" + n +
        "', 't-r', 'env-test', "
        "'2024-05-01T10:" +
        n + ":00+00:00');";
  }
  q(sql);
  // No params, a negative limit and a limit of the wrong type all fall back to 50 instead of
  // failing.
  for (const Json& params : {Json(), Json{{"limit", -1}}, Json{{"limit", "5"}}}) {
    const Json list = result("get_recent_traces", params);
    ASSERT_EQ(list.size(), 50u) << params.dump();
    EXPECT_EQ(list[0]["execution_id"], "run-54");
    // Newest first, index 49 is run 54 - 49 = 5, so run-00 to run-04 are the ones cut off.
    EXPECT_EQ(list[49]["execution_id"], "run-05");
  }
  // The largest unsigned 64-bit value returns all 55 rows. Had it wrapped to -1, the fallback
  // would have given 50.
  EXPECT_EQ(result("get_recent_traces", {{"limit", 18446744073709551615ull}}).size(), 55u);
}

// A local run's trace read back while it is open, after completion, and by its file.
TEST_F(TraceEngine, LocalRunTraceThroughItsLife) {
  start();
  const std::string t = thread();
  const std::string run =
      result("create_agent_run", {{"thread_id", t}, {"agent_name", "agent"}})["id"];
  // The context ties the write to the run; this write is the one record counted below.
  ASSERT_TRUE(
      call("fs_write", {{"path", "a.txt"}, {"content", "hi"}, {"context", {{"agent_run_id", run}}}})
          .contains("result"));

  const Json summaries = result("get_thread_trace", {{"thread_id", t}});
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["execution_id"], run);
  EXPECT_EQ(summaries[0]["status"], "active");
  EXPECT_EQ(summaries[0]["ended_at"], nullptr);
  EXPECT_EQ(summaries[0]["record_count"], 1);
  // While the run is open the two readings differ: the thread summary already counts the write,
  // but the execution trace shows no records until the run is completed.
  const Json open = result("get_execution_trace", {{"execution_id", run}});
  EXPECT_EQ(open["records"], Json::array());
  EXPECT_EQ(open["record_count"], 0);

  result("complete_agent_run", {{"id", run}, {"status", "completed"}});
  const Json done = result("get_execution_trace", {{"execution_id", run}});
  ASSERT_EQ(done["records"].size(), 1u);
  // The complete key list is compared, so a field added to a record fails here just as a dropped
  // one does.
  EXPECT_EQ(keys_of(done["records"][0]), (std::vector<std::string>{"details", "file_path", "id",
                                                                   "operation_type", "timestamp"}));
  EXPECT_TRUE(done["records"][0]["timestamp"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(done["ended_at"].get<std::string>().ends_with("+00:00"));

  // A file entry names the trace row, not the run, so it does not find the execution trace.
  const Json files = result("get_file_trace", {{"file_path", "a.txt"}});
  ASSERT_EQ(files.size(), 1u);
  const std::string trace_row = q("SELECT id FROM execution_traces");
  EXPECT_EQ(files[0]["execution_id"], trace_row);
  EXPECT_NE(trace_row, run);
  EXPECT_EQ(error("get_execution_trace", {{"execution_id", trace_row}})["code"], -32030);
  // The path is matched as it was written: "./a.txt" is not reduced to "a.txt".
  EXPECT_EQ(result("get_file_trace", {{"file_path", "./a.txt"}}), Json::array());
}

// Thread "T" and anchor "anc-1" are not created anywhere; with --remote the ingestion is accepted
// all the same.
TEST_F(TraceEngine, RemoteIngestionRowsAndReads) {
  start({"--remote"});
  const Json ingested =
      result("ingest_remote_execution_trace", ingestion("X", "T", "env-a", "env-b", "anc-1"));
  EXPECT_EQ(keys_of(ingested),
            (std::vector<std::string>{"base_anchor_id", "checkpoint_id", "execution_trace_id",
                                      "files_added", "files_deleted", "files_modified",
                                      "ingestion_id", "source_environment_id"}));
  // p1 and p2 count as added, p3 with its "ADDED" as modified, and the two deleted files are "d"
  // and "n".
  EXPECT_EQ(ingested["files_added"], 2);
  EXPECT_EQ(ingested["files_modified"], 1);
  EXPECT_EQ(ingested["files_deleted"], 2);
  EXPECT_EQ(ingested["base_anchor_id"], "anc-1");
  EXPECT_EQ(ingested["source_environment_id"], "env-a");
  EXPECT_EQ(ingested["execution_trace_id"], "X");

  // Compared as stored text, so the order of the keys and the lack of spaces matter too.
  EXPECT_EQ(q("SELECT diff_summary FROM trace_ingestions"),
            R"({"added":["p1","p2"],"deleted":["d","n"],"files_added":2,"files_deleted":2,)"
            R"("files_modified":1,"modified":["p3"]})");
  // The sent execution id also becomes the row's id, unlike a local run, where the two differ.
  // That is why the file entry below names "X".
  EXPECT_EQ(q("SELECT id, execution_id, status FROM execution_traces"), "X|X|completed");
  // The ingestion row keeps the top-level environment, the checkpoint row the checkpoint's own
  // source.
  EXPECT_EQ(q("SELECT base_anchor_id, source_environment_id FROM trace_ingestions"), "anc-1|env-a");
  EXPECT_EQ(q("SELECT base_anchor_id, source_environment_id FROM remote_checkpoint_refs"),
            "anc-1|env-b");

  const Json pending = result("get_pending_ingestions");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["ingested_at"], q("SELECT ingested_at FROM trace_ingestions"));
  EXPECT_EQ(pending[0]["ingestion_id"], ingested["ingestion_id"]);

  const Json trace = result("get_execution_trace", {{"execution_id", "X"}});
  EXPECT_EQ(trace["record_count"], 1);
  EXPECT_NE(trace["ended_at"], nullptr);
  // The record was sent with a time in 2000, and that time is not what reads back.
  EXPECT_FALSE(trace["records"][0]["timestamp"].get<std::string>().starts_with("2000"));
  const Json files = result("get_file_trace", {{"file_path", "p1"}});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["execution_id"], "X");

  // Again under the same id: refused, and nothing changes.
  const std::string before = q(kFourTables);
  EXPECT_EQ(before, "1,1,1,1");
  EXPECT_EQ(error("ingest_remote_execution_trace", ingestion("X", "T", "env-a", "env-b", "anc-1")),
            kMaskedError);
  EXPECT_EQ(q(kFourTables), before);
}

// Three refusals share one database, and the zero counts after them cover all three.
TEST_F(TraceEngine, RemoteIngestionRefusalsWriteNothing) {
  start({"--remote"});
  // The helper sends details as null, which is accepted; leaving the key out is not.
  Json no_details = ingestion("Y", "T", "env-a", "env-b", "anc-1");
  no_details["records"][0].erase("details");
  EXPECT_EQ(error("ingest_remote_execution_trace", no_details),
            (Json{{"code", -32700}, {"message", "JSON error: missing field `details`"}}));
  // All seven members by position are refused, although get_file_trace takes its params that way.
  Json seven = Json::array();
  const Json whole = ingestion("Y", "T", "env-a", "env-b", "anc-1");
  for (const char* key : {"execution_id", "thread_id", "environment_id", "records", "changeset",
                          "base_anchor", "checkpoint"}) {
    seven.push_back(whole[key]);
  }
  EXPECT_EQ(error("ingest_remote_execution_trace", seven)["code"], -32700);

  // 9223372036854775808 is 2^63, one more than a signed 64-bit column can hold.
  Json too_big = ingestion("Z", "T", "env-a", "env-b", "anc-1");
  too_big["checkpoint"]["sequence"] = 9223372036854775808ull;
  EXPECT_EQ(error("ingest_remote_execution_trace", too_big), kMaskedError);
  EXPECT_EQ(q(kFourTables), "0,0,0,0");

  Json largest = ingestion("Z", "T", "env-a", "env-b", "anc-1");
  // 2^63 - 1 is stored exactly. Using "Z" again also shows that the refused attempt left no row
  // under that id.
  largest["checkpoint"]["sequence"] = 9223372036854775807ull;
  result("ingest_remote_execution_trace", largest);
  EXPECT_EQ(q("SELECT sequence FROM remote_checkpoint_refs"), "9223372036854775807");
  EXPECT_EQ(q(kFourTables), "1,1,1,1");
}

// With references enforced, ingestion succeeds when every row it names exists locally.
TEST_F(TraceEngine, IngestionWithEnforcedReferencesNeedsAnExistingAnchor) {
  // Started without --remote, so the thread and the anchor have to be real rows.
  start();
  const std::string t = thread();
  q("insert into anchor_tree_refs (id, tree_hash, thread_id, environment_id, created_at) values "
    "('anc-1','t1','" +
    t + "','env-test','2025-01-01T00:00:00+00:00')");

  const Json ingested =
      result("ingest_remote_execution_trace", ingestion("X", t, "env-test", "env-test", "anc-1"));
  EXPECT_EQ(ingested["base_anchor_id"], "anc-1");
  EXPECT_EQ(q(kFourTables), "1,1,1,1");

  // A new execution id leaves the unknown anchor as the one difference that can fail. The trace
  // row must not remain either, hence the count for X2 below.
  EXPECT_EQ(
      error("ingest_remote_execution_trace", ingestion("X2", t, "env-test", "env-test", "ghost")),
      kMaskedError);
  EXPECT_EQ(q(kFourTables), "1,1,1,1");
  EXPECT_EQ(q("SELECT count(*) FROM execution_traces WHERE id = 'X2'"), "0");

  // The connection is not left inside a transaction: later writes are seen from outside.
  result("create_objective", {{"description", "after"}});
  EXPECT_EQ(q("SELECT count(*) FROM objectives WHERE description = 'after'"), "1");
}

}  // namespace
}  // namespace zv::e2e
