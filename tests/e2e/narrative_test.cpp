// The objective, thread and agent run methods through the engine binary, and the execution
// trace that an agent run's file writes leave behind, checked with the real sqlite3.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/narrative_engine.hpp"

namespace zv::e2e {
namespace {

// Compares three views of one objective: the answer to its creation, the stored row and a later
// read. It then adds two threads to see how they appear inside the objective.
TEST_F(NarrativeEngine, ObjectiveAnswersAndStoredForms) {
  start();
  const Json created = result(
      "create_objective", {{"description", "d"}, {"metadata", {{"b", 1}, {"a", {1, 2.5, "x"}}}}});
  // The creation answer gives the id twice, as id and as objective_id, and leaves out the
  // metadata, which only get_objective returns.
  EXPECT_EQ(keys_of(created), (std::vector<std::string>{"created_at", "description", "id",
                                                        "objective_id", "status"}));
  const std::string id = created["id"];
  EXPECT_TRUE(full_match(id, kUuid));
  EXPECT_EQ(created["objective_id"], id);
  EXPECT_EQ(created["status"], "active");
  EXPECT_TRUE(full_match(created["created_at"].get<std::string>(), kDbTime));
  EXPECT_EQ(q("SELECT metadata FROM objectives"), R"({"a":[1,2.5,"x"],"b":1})");
  // The answer carries the very text that was stored, so a client can compare times from different
  // calls as they are.
  EXPECT_EQ(q("SELECT created_at FROM objectives"), created["created_at"]);

  const Json got = result("get_objective", {{"id", id}});
  EXPECT_EQ(keys_of(got), (std::vector<std::string>{"created_at", "description", "id", "metadata",
                                                    "status", "updated_at"}));
  EXPECT_EQ(got["created_at"], created["created_at"]);
  // Nothing has changed the objective since its creation, so both times are the same text.
  EXPECT_EQ(got["updated_at"], created["created_at"]);
  EXPECT_EQ(got["metadata"], Json::parse(R"({"a":[1,2.5,"x"],"b":1})"));

  // Asked for threads, an objective that has none gives an empty array, not null or a missing key.
  EXPECT_EQ(result("get_objective", {{"id", id}, {"include_threads", true}})["threads"],
            Json::array());
  const std::string first = thread(id, "first");
  // The second thread names the first as its parent and has plain text as metadata, to show that
  // metadata need not be an object.
  const std::string second = result("create_thread", {{"objective_id", id},
                                                      {"name", "second"},
                                                      {"parent_thread_id", first},
                                                      {"metadata", "m"}})["id"];
  const Json threads = result("get_objective", {{"id", id}, {"include_threads", true}})["threads"];
  ASSERT_EQ(threads.size(), 2u);
  // Inside an objective the threads come oldest first. These entries carry metadata but no
  // objective_id or created_at, so they are not the same shape as those of list_threads.
  EXPECT_EQ(threads[0], (Json{{"id", first},
                              {"metadata", nullptr},
                              {"name", "first"},
                              {"parent_thread_id", nullptr},
                              {"status", "active"}}));
  EXPECT_EQ(threads[1], (Json{{"id", second},
                              {"metadata", "m"},
                              {"name", "second"},
                              {"parent_thread_id", first},
                              {"status", "active"}}));
  // Stored as JSON, the one letter keeps its quotes in the column, while the answer above gives it
  // without them.
  EXPECT_EQ(q("SELECT metadata FROM threads WHERE id = '" + second + "'"), R"("m")");
}

// Checks that the ids repeated in the answers agree and that the answered times are the stored
// ones.
TEST_F(NarrativeEngine, CreateAnswersCarryTheStoredTimesAndIds) {
  start();
  const std::string o = objective();
  // An empty name is accepted; only a missing one is refused.
  const Json t = result("create_thread", {{"objective_id", o}, {"name", ""}});
  EXPECT_EQ(keys_of(t), (std::vector<std::string>{"created_at", "id", "name", "objective_id",
                                                  "parent_thread_id", "status", "thread_id"}));
  EXPECT_EQ(t["thread_id"], t["id"]);
  EXPECT_TRUE(t["parent_thread_id"].is_null());
  // One row, both columns: a new thread's updated_at equals its created_at, and the answer shows
  // that same text.
  EXPECT_EQ(q("SELECT created_at || ' ' || updated_at FROM threads"),
            t["created_at"].get<std::string>() + " " + t["created_at"].get<std::string>());

  // By position a run takes the thread id first, then the agent name.
  const Json run = result("create_agent_run", Json::array({t["id"], "agent"}));
  EXPECT_EQ(keys_of(run), (std::vector<std::string>{"agent_name", "agent_run_id", "id",
                                                    "started_at", "status", "thread_id"}));
  EXPECT_EQ(run["agent_run_id"], run["id"]);
  EXPECT_TRUE(full_match(run["id"].get<std::string>(), kUuid));
  // In SQL, joining text with NULL gives NULL for the whole, so ifnull spells out the missing end
  // time and metadata. Without it a correct row would read as empty.
  EXPECT_EQ(q("SELECT started_at || '|' || status || '|' || ifnull(ended_at, 'NULL') || '|' || "
              "ifnull(metadata, 'NULL') FROM agent_runs"),
            run["started_at"].get<std::string>() + "|active|NULL|NULL");
}

// Runs a table of bad calls and compares code and message of each, then checks that none of them
// left a row behind.
TEST_F(NarrativeEngine, FailuresReachTheClientWithTheirCodesAndTexts) {
  start();
  // This is the only row stored before the failing calls. It is the leading 1 in the "1000" below;
  // the zeros are threads, runs and traces.
  const std::string o = objective();
  struct Case {
    std::string method;
    Json params;
    std::int64_t code;
    std::string message;  // the whole message, or a part of it for the masked database texts
  };
  // Three groups: params that cannot be read give -32700, database failures -32002 and statuses
  // that completion does not take -32600. The status check is exact, so the capitalised form is
  // refused, and so is active, which is a run's state before completion. Run x does not exist, yet
  // the status is what gets reported.
  const std::vector<Case> cases = {
      {"create_objective", Json(), -32700,
       "JSON error: invalid type: null, expected struct Params"},
      {"create_objective", Json::array(), -32700,
       "JSON error: invalid length 0, expected struct Params with 2 elements"},
      {"create_objective", Json::array({"a", nullptr, 3}), -32700,
       "JSON error: invalid length 3, expected fewer elements in array"},
      {"create_objective", Json::object(), -32700, "JSON error: missing field `description`"},
      {"create_thread", Json::array({o}), -32700,
       "JSON error: invalid length 1, expected struct Params with 4 elements"},
      {"create_agent_run", {{"agent_name", "a"}}, -32700, "JSON error: missing field `thread_id`"},
      {"get_objective",
       {{"id", o}, {"include_threads", nullptr}},
       -32700,
       "JSON error: invalid type: null, expected a boolean"},
      {"get_objective", {{"id", "nope"}}, -32002, "Query returned no rows"},
      {"create_thread", {{"objective_id", "nope"}, {"name", "t"}}, -32002, kMasked},
      {"create_agent_run", {{"thread_id", "nope"}, {"agent_name", "a"}}, -32002, kMasked},
      {"complete_agent_run",
       {{"id", "x"}, {"status", "Completed"}},
       -32600,
       "Invalid operation: Invalid status: Completed"},
      {"complete_agent_run",
       {{"id", "x"}, {"status", "active"}},
       -32600,
       "Invalid operation: Invalid status: active"},
      {"complete_agent_run",
       {{"id", "x"}, {"status", ""}},
       -32600,
       "Invalid operation: Invalid status: "},
  };
  for (const Case& c : cases) {
    const Json response = call(c.method, c.params);
    // Stops here if the call unexpectedly succeeded, since there would be no code or message to
    // look at.
    ASSERT_TRUE(response.contains("error")) << c.method << " " << c.params.dump();
    EXPECT_EQ(response["error"]["code"], c.code) << c.method << " " << c.params.dump();
    const std::string message = response["error"]["message"];
    // For database failures only a part of the message is compared, so the text around it may
    // differ. Every other message has to match exactly.
    if (c.code == -32002) {
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, c.message) << c.method << " " << c.params.dump();
    }
  }
  // Nothing was stored by the failed creates.
  EXPECT_EQ(q("SELECT (SELECT count(*) FROM objectives) || (SELECT count(*) FROM threads) || "
              "(SELECT count(*) FROM agent_runs) || (SELECT count(*) FROM execution_traces)"),
            "1000");

  // Readable oddities are accepted.
  EXPECT_EQ(result("create_objective", Json::array({"only"}))["description"], "only");
  // No run x was ever created, and completing it still reports success. A client cannot use this
  // answer to learn whether a run exists.
  EXPECT_EQ(result("complete_agent_run", {{"id", "x"}, {"status", "completed"}}),
            (Json{{"id", "x"}, {"status", "completed"}, {"success", true}}));
}

// The same unknown objective and thread ids that a local engine refuses with -32002 are accepted
// with --remote.
TEST_F(NarrativeEngine, RemoteEngineStoresDanglingIds) {
  start({"--remote"});
  const Json t = result("create_thread", {{"objective_id", "nope"}, {"name", "t"}});
  EXPECT_EQ(t["objective_id"], "nope");
  const Json run = result("create_agent_run", {{"thread_id", "nope"}, {"agent_name", "a"}});
  EXPECT_EQ(run["thread_id"], "nope");
  // Looks at the table itself, to show that the row was really stored and not just echoed in the
  // answer.
  EXPECT_EQ(q("SELECT count(*) FROM threads WHERE objective_id = 'nope'"), "1");
}

// The whole road of a traced run: start, a file write recorded under its trace, completion
// copying the records into trace_data.
TEST_F(NarrativeEngine, AgentRunTracesItsFileWrites) {
  start();
  // Without --remote the engine registers its environment as local.
  EXPECT_EQ(q("SELECT id || '|' || mode FROM environments"), "env-test|local");
  const std::string run = agent_run(thread(objective()));
  // The trace row appears together with the run, linked by execution_id, and its trace_data stays
  // NULL until the run is completed.
  EXPECT_EQ(q("SELECT status || '|' || (trace_data IS NULL) FROM execution_traces WHERE "
              "execution_id = '" +
              run + "'"),
            "active|1");
  const std::string trace = q("SELECT id FROM execution_traces");

  // The write names the run in its context, which is what ties it to the trace.
  ASSERT_TRUE(write("a.txt", run).contains("result"));
  // The file is new, so the operation is fs_create. The 2 bytes are the content "hi", and the path
  // is kept as the client gave it, relative to the workspace.
  EXPECT_EQ(q("SELECT execution_trace_id || '|' || operation_type || '|' || details FROM "
              "trace_records"),
            trace + R"(|fs_create|{"bytes_written":2,"path":"a.txt"})");
  // A write for a run that exists but was never traced leaves no record.
  q("INSERT INTO agent_runs (id, thread_id, agent_name, started_at) SELECT 'untraced', "
    "thread_id, 'a', started_at FROM agent_runs");
  // The write itself must still succeed: a missing trace costs the record, not the file.
  ASSERT_TRUE(write("b.txt", "untraced").contains("result"));
  EXPECT_EQ(q("SELECT count(*) FROM trace_records"), "1");

  // The run ends as failed on purpose, to show below that its trace is nevertheless marked
  // completed. The trace's status tells that recording ended, not how the run went.
  EXPECT_EQ(result("complete_agent_run", {{"id", run}, {"status", "failed"}})["success"], true);
  EXPECT_EQ(
      q("SELECT status || '|' || (ended_at IS NOT NULL) FROM agent_runs WHERE id = '" + run + "'"),
      "failed|1");
  EXPECT_EQ(q("SELECT status || '|' || (ended_at IS NOT NULL) FROM execution_traces"),
            "completed|1");
  const std::string data = q("SELECT trace_data FROM execution_traces");
  // Parsed with the type that keeps keys in the order of the text, because the order of the stored
  // keys is compared next.
  const OrderedJson records = OrderedJson::parse(data);
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : records[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "operation_type", "timestamp", "execution_id",
                                            "file_path", "details", "tree_hash_before",
                                            "tree_hash_after"}));
  // Inside a record execution_id is the id of the trace row, whereas the column of that name in
  // execution_traces holds the id of the run.
  EXPECT_EQ(records[0]["execution_id"], trace);
  // Times inside trace_data end in Z, unlike the +00:00 of the times stored in the narrative
  // tables.
  EXPECT_TRUE(records[0]["timestamp"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(records[0]["file_path"], "a.txt");

  // Completing again succeeds and leaves the trace as it was.
  EXPECT_EQ(result("complete_agent_run", {{"id", run}, {"status", "cancelled"}})["success"], true);
  // The second completion does replace the run's own status, failed becoming cancelled; only the
  // trace is closed for good.
  EXPECT_EQ(q("SELECT status FROM agent_runs WHERE id = '" + run + "'"), "cancelled");
  EXPECT_EQ(q("SELECT trace_data FROM execution_traces"), data);
  // The run is over, so this write succeeds without a record and the count stays at 1.
  ASSERT_TRUE(write("c.txt", run).contains("result"));
  EXPECT_EQ(q("SELECT count(*) FROM trace_records"), "1");
}

// Tracing does not depend on the mode: a remote engine records writes and copies them on
// completion as a local one does.
TEST_F(NarrativeEngine, TracesWorkOnARemoteEngineToo) {
  start({"--remote"});
  EXPECT_EQ(q("SELECT id || '|' || mode FROM environments"), "env-test|remote");
  const std::string run = agent_run(thread(objective()));
  ASSERT_TRUE(write("a.txt", run).contains("result"));
  // The same path and content again. The file now exists, so this write is recorded as fs_write,
  // not fs_create.
  ASSERT_TRUE(write("a.txt", run).contains("result"));
  // The inner query sorts by time first, so that the joined text follows the order of the writes.
  EXPECT_EQ(q("SELECT group_concat(operation_type, ',') FROM (SELECT operation_type FROM "
              "trace_records ORDER BY timestamp)"),
            "fs_create,fs_write");
  result("complete_agent_run", {{"id", run}, {"status", "completed"}});
  const Json records = Json::parse(q("SELECT trace_data FROM execution_traces"));
  // The copy in trace_data keeps that order too, the creation before the overwrite.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["operation_type"], "fs_create");
  EXPECT_EQ(records[1]["operation_type"], "fs_write");
}

// Which runs are being traced is known only to the running engine, so a restart loses it, while
// the rows in the database stay.
TEST_F(NarrativeEngine, RestartKeepsOneEnvironmentRowAndForgetsOpenTraces) {
  start();
  // The run and its trace row must exist before the restart, or there would be no open trace to
  // forget.
  const std::string run = agent_run(thread(objective()));
  stop();
  start();
  // The second start finds the row of the first and does not add another.
  EXPECT_EQ(q("SELECT count(*) FROM environments"), "1");
  // After a restart the run is untraced: its writes are not recorded and completing it leaves
  // the trace row open.
  ASSERT_TRUE(write("a.txt", run).contains("result"));
  // The answer is still a success, though the trace is no longer known and nothing is copied.
  result("complete_agent_run", {{"id", run}, {"status", "completed"}});
  EXPECT_EQ(q("SELECT count(*) FROM trace_records"), "0");
  EXPECT_EQ(q("SELECT status || '|' || (trace_data IS NULL) FROM execution_traces"), "active|1");
}

// Tracing is an extra: when no trace can be started, creating a run and writing files under it
// work as usual.
TEST_F(NarrativeEngine, WithoutItsEnvironmentRowRunsStayUntracedButSucceed) {
  // Nothing in the engine deletes the row, and start-up registers it again, so remove it while
  // the engine runs.
  start();
  // This has to come before the run is created, because the trace row is made along with the run.
  q("DELETE FROM environments");
  const Json run =
      call("create_agent_run", {{"thread_id", thread(objective())}, {"agent_name", "a"}});
  // The answer is printed on failure, since its error text would tell why the run was refused.
  ASSERT_TRUE(run.contains("result")) << run.dump();
  // The write uses the id of the untraced run and must succeed as well.
  ASSERT_TRUE(write("a.txt", run["result"]["id"]).contains("result"));
  // Two counts joined as text: no trace and no record were stored.
  EXPECT_EQ(q("SELECT (SELECT count(*) FROM execution_traces) || (SELECT count(*) FROM "
              "trace_records)"),
            "00");
}

}  // namespace
}  // namespace zv::e2e
