// The narrative read methods through the engine binary: the three paged lists, the events, the
// narrative graph and the details of one mutation window, with stored rows changed by the real
// sqlite3 where a test needs odd data.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/narrative_engine.hpp"

namespace zv::e2e {
namespace {

using Strings = std::vector<std::string>;

// Gathers the ids in the order the engine answered, so one comparison with a Strings checks both
// which rows came back and how they were sorted. An empty list gives an empty result. An element
// without a text id makes at() or get() throw, which fails the test instead of comparing a wrong
// value.
Strings ids(const Json& list) {
  Strings out;
  for (const Json& element : list) out.push_back(element.at("id").get<std::string>());
  return out;
}

class NarrativeReads : public NarrativeEngine {
 protected:
  // Records one event through the engine and hands back only its id. The params go through as they
  // are, so a caller can pass named fields or a positional array.
  std::string event(const Json& params) { return result("record_zevirodev_event", params)["id"]; }
};

// Creates five objectives one after another, then reads them back through different limits and
// offsets. The list runs newest first, and count stays at 5 whatever the page holds.
TEST_F(NarrativeReads, ObjectivesPageTheWholeSetNewestFirst) {
  start();
  Strings o;  // oldest first
  Strings created_at;
  for (int i = 1; i <= 5; ++i) {
    const Json created = result("create_objective", {{"description", "d" + std::to_string(i)}});
    o.push_back(created["id"]);
    created_at.push_back(created["created_at"]);
  }
  // Newest first the set is o[4], o[3], o[2], o[1], o[0]. Offset 1 skips o[4] and limit 2 takes
  // o[3] and o[2], while count still tells the size of the whole set.
  const Json page = result("list_objectives", {{"limit", 2}, {"offset", 1}});
  EXPECT_EQ(keys_of(page), (Strings{"count", "objectives"}));
  EXPECT_EQ(page["count"], 5);
  EXPECT_EQ(ids(page["objectives"]), (Strings{o[3], o[2]}));
  EXPECT_EQ(page["objectives"][0], (Json{{"created_at", created_at[3]},
                                         {"description", "d4"},
                                         {"id", o[3]},
                                         {"status", "active"}}));

  const Strings all = {o[4], o[3], o[2], o[1], o[0]};
  struct Case {
    Json params;
    Strings page;
  };
  // Limit 0 and an offset equal to the size both give an empty page, not an error. The largest
  // unsigned limit with offset 4 must not wrap around: it leaves just o[0]. A negative limit, no
  // params, an empty array or one element too many fall back to the full list, while the array [1,
  // 1] is read as limit 1 and offset 1, giving o[3].
  const std::vector<Case> cases = {
      {{{"limit", 0}}, {}},
      {{{"offset", 5}}, {}},
      {{{"limit", 18446744073709551615u}, {"offset", 4}}, {o[0]}},
      {{{"limit", -1}}, all},
      {Json(), all},
      {Json::array(), all},
      {Json::array({1, 1}), {o[3]}},
      {Json::array({1, 1, 1}), all},
  };
  for (const Case& c : cases) {
    const Json r = result("list_objectives", c.params);
    EXPECT_EQ(ids(r["objectives"]), c.page) << c.params.dump();
    // Checked for the empty pages too: a client can learn the total even when limit or offset
    // leaves it no rows.
    EXPECT_EQ(r["count"], 5) << c.params.dump();
  }
}

// The sort order depends on the filter: threads of one objective and runs of one thread come
// oldest first, the unfiltered lists newest first. The later steps damage stored rows to show
// which odd values are mended in the answer and which drop the row.
TEST_F(NarrativeReads, ThreadsAndRunsFilteredOldestFirstUnfilteredNewestFirst) {
  start();
  const std::string o1 = objective();
  const std::string o2 = objective();
  const std::string a = thread(o1, "a");
  const std::string b = thread(o1, "b");
  const std::string c = thread(o2, "c");

  Json r = result("list_threads", {{"objective_id", o1}});
  EXPECT_EQ(ids(r["threads"]), (Strings{a, b}));
  EXPECT_EQ(r["count"], 2);
  EXPECT_EQ(keys_of(r["threads"][0]),
            (Strings{"created_at", "id", "name", "objective_id", "parent_thread_id", "status"}));
  EXPECT_EQ(ids(result("list_threads", Json::object())["threads"]), (Strings{c, b, a}));
  // The limit is text, not a number, and that one bad field discards the params as a whole. The
  // valid objective_id is lost with it, so all three threads come back, newest first, instead of a
  // or an error.
  r = result("list_threads", {{"objective_id", o1}, {"limit", "1"}});
  EXPECT_EQ(ids(r["threads"]), (Strings{c, b, a}));
  EXPECT_EQ(r["count"], 3);

  q("update threads set created_at='2025-01-02T05:04:05.500000+02:00', status='Completed' where "
    "id='" +
    a + "'");
  // The stored 05:04:05.5 at +02:00 is answered as the same instant in UTC, 03:04:05.500. The
  // capitalised status matches none the list knows and is shown as active. Thread a was already
  // the oldest, so its new time leaves it last.
  r = result("list_threads", Json::object());
  ASSERT_EQ(ids(r["threads"]), (Strings{c, b, a}));
  EXPECT_EQ(r["threads"][2]["created_at"], "2025-01-02T03:04:05.500+00:00");
  EXPECT_EQ(r["threads"][2]["status"], "active");

  q("update threads set metadata=x'00' where id='" + b + "'");
  // Metadata holding a blob instead of text makes the row unreadable. Thread b is left out without
  // an error, and count drops to 2 along with it.
  r = result("list_threads", Json::object());
  EXPECT_EQ(ids(r["threads"]), (Strings{c, a}));
  EXPECT_EQ(r["count"], 2);

  // An unknown thread id is not an error here: the answer is an empty list with count 0.
  EXPECT_EQ(result("list_agent_runs", {{"thread_id", "none"}}),
            (Json{{"agent_runs", Json::array()}, {"count", 0}}));
  const std::string r1 = agent_run(c);
  const std::string r2 = agent_run(c);
  const std::string r3 = agent_run(a);
  result("complete_agent_run", {{"id", r1}, {"status", "completed"}});
  // Unlike the blob in the metadata above, an end time that cannot be read costs only that field:
  // r2 stays in the list and its ended_at is answered as null.
  q("update agent_runs set ended_at='junk' where id='" + r2 + "'");
  r = result("list_agent_runs", {{"thread_id", c}});
  ASSERT_EQ(ids(r["agent_runs"]), (Strings{r1, r2}));
  EXPECT_EQ(keys_of(r["agent_runs"][0]),
            (Strings{"agent_name", "ended_at", "id", "started_at", "status", "thread_id"}));
  EXPECT_EQ(r["agent_runs"][0]["status"], "completed");
  EXPECT_TRUE(full_match(r["agent_runs"][0]["ended_at"].get<std::string>(), kDbTime));
  EXPECT_TRUE(r["agent_runs"][1]["ended_at"].is_null());
  // By position the first element is the thread id and the second the limit. Null means no filter,
  // so the order turns to newest first: r3 and r2 fill the page of 2, and count still tells of all
  // 3 runs.
  r = result("list_agent_runs", Json::array({nullptr, 2}));
  EXPECT_EQ(ids(r["agent_runs"]), (Strings{r3, r2}));
  EXPECT_EQ(r["count"], 3);
}

// Follows events from recording to listing, then checks that refused calls store nothing.
TEST_F(NarrativeReads, EventsAreStoredAsGivenAndListedByPage) {
  start();
  const Json recorded =
      result("record_zevirodev_event", {{"event_type", "e"}, {"metadata", {{"b", 1}, {"a", 2}}}});
  EXPECT_EQ(keys_of(recorded), (Strings{"created_at", "event_type", "id"}));
  // The metadata is stored as compact JSON text. The environment stays NULL when the caller names
  // none; the engine does not fill in its own.
  EXPECT_EQ(q("select metadata, environment_id is null from zevirodev_events"),
            R"({"a":2,"b":1}|1)");
  Json listed = result("list_zevirodev_events", Json::object());
  ASSERT_EQ(listed["count"], 1);
  // The ids that were not given are all present as null, so a client can rely on the full set of
  // keys.
  EXPECT_EQ(listed["events"][0], (Json{{"agent_run_id", nullptr},
                                       {"created_at", recorded["created_at"]},
                                       {"environment_id", nullptr},
                                       {"event_type", "e"},
                                       {"id", recorded["id"]},
                                       {"metadata", {{"a", 2}, {"b", 1}}},
                                       {"parent_thread_id", nullptr},
                                       {"snapshot_id", nullptr},
                                       {"thread_id", nullptr}}));
  EXPECT_EQ(q("select created_at from zevirodev_events"), recorded["created_at"]);

  const std::string by_parent = event({{"event_type", "f"}, {"parent_thread_id", "T"}});
  // The positional form, with an empty event type and plain text as metadata. The listing below
  // confirms that the second element is the thread, the fourth the environment and the last the
  // metadata.
  const std::string in_thread = event(Json::array({"", "T", nullptr, "env", "s", "r", "text"}));
  // Text metadata is stored as JSON, so the column holds its quotes too.
  EXPECT_EQ(q("select metadata from zevirodev_events where id='" + in_thread + "'"), R"("text")");
  // Here count is the size of the page, 2 of the 3 events, unlike the objective, thread and run
  // lists, where it is the size of the whole set.
  EXPECT_EQ(result("list_zevirodev_events", {{"limit", 2}})["count"], 2);
  // A limit given as text is ignored, so all three events are listed.
  EXPECT_EQ(result("list_zevirodev_events", {{"limit", "2"}})["count"], 3);
  // Two events mention T, one as its thread and one as its parent thread. The filter looks at the
  // thread alone, so by_parent is not listed.
  listed = result("list_zevirodev_events", {{"thread_id", "T"}});
  ASSERT_EQ(ids(listed["events"]), (Strings{in_thread}));
  EXPECT_EQ(listed["events"][0]["event_type"], "");
  EXPECT_EQ(listed["events"][0]["environment_id"], "env");
  EXPECT_EQ(listed["events"][0]["metadata"], "text");
  EXPECT_EQ(ids(result("list_zevirodev_events", {{"event_type", "f"}})["events"]),
            (Strings{by_parent}));
  EXPECT_EQ(result("list_zevirodev_events", {{"offset", 18446744073709551615u}}),
            (Json{{"count", 0}, {"events", Json::array()}}));

  // Emptied so that the count of 0 further down proves the two refused calls stored nothing.
  q("delete from zevirodev_events");
  const Json missing = call("record_zevirodev_event", Json::object());
  EXPECT_EQ(missing["error"],
            (Json{{"code", -32700}, {"message", "JSON error: missing field `event_type`"}}));
  // Eight elements are one more than an event has fields. Recording refuses such an array, whereas
  // the objective list ignores one that is too long.
  EXPECT_EQ(call("record_zevirodev_event", Json::array({"e", nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr}))["error"],
            (Json{{"code", -32700},
                  {"message", "JSON error: invalid length 8, expected fewer elements in array"}}));
  EXPECT_EQ(q("select count(*) from zevirodev_events"), "0");
  EXPECT_EQ(result("record_zevirodev_event", Json::array({"e"}))["event_type"], "e");
}

// The graph joins two sources, file changes made by runs and recorded events, into one list of
// nodes, newest first. The test then opens the window behind the file change.
TEST_F(NarrativeReads, GraphMergesWindowChangesWithEvents) {
  start();
  EXPECT_EQ(result("get_zevirodev_graph", Json()), (Json{{"count", 0},
                                                         {"has_more", false},
                                                         {"nodes", Json::array()},
                                                         {"threads", Json::array()}}));
  // With limit 0 has_more is true even though nothing is stored yet, so a client must not take it
  // as proof that another node exists.
  EXPECT_EQ(
      result("get_zevirodev_graph", {{"limit", 0}}),
      (Json{
          {"count", 0}, {"has_more", true}, {"nodes", Json::array()}, {"threads", Json::array()}}));

  const std::string o = objective();
  const std::string t = thread(o, "main");
  const std::string other = thread(o, "other");
  const std::string run = agent_run(t);
  ASSERT_TRUE(
      call("fs_write", {{"path", "a.txt"}, {"content", "x"}, {"context", {{"agent_run_id", run}}}})
          .contains("result"));
  // Recorded after the write, so it is the newer node and comes first in the graph.
  const std::string e = event({{"event_type", "note"}, {"snapshot_id", "s1"}});

  Json graph = result("get_zevirodev_graph", Json::object());
  EXPECT_EQ(graph["count"], 2);
  EXPECT_EQ(graph["has_more"], false);
  ASSERT_EQ(graph["nodes"].size(), 2u);
  // Both names refer into graph, so they must not be used once graph is assigned again further
  // down.
  const Json& event_node = graph["nodes"][0];
  const Json& window_node = graph["nodes"][1];
  const std::string window = q("select id from mutation_windows");
  EXPECT_EQ(event_node["id"], e);
  EXPECT_EQ(keys_of(event_node).size(), 17u);
  EXPECT_EQ(event_node["node_type"], "note");
  // An event without a thread gets empty text for the thread's id, its name and the objective, but
  // null for the agent name. Clients have to handle both forms of absence.
  EXPECT_EQ(event_node["thread_id"], "");
  EXPECT_EQ(event_node["thread_name"], "");
  EXPECT_EQ(event_node["objective_id"], "");
  EXPECT_TRUE(event_node["agent_name"].is_null());
  // The one snapshot an event can carry is shown as the state after it.
  EXPECT_EQ(event_node["snapshot_after"], "s1");
  EXPECT_EQ(event_node["timestamp"], q("select created_at from zevirodev_events"));

  // The window itself stores only its run and snapshots; thread, objective and agent name are
  // reached through that run. The node type is the operation of the change, and the path is
  // absolute although the write named a.txt.
  EXPECT_EQ(window_node,
            (Json{{"agent_name", "agent"},
                  {"agent_run_id", run},
                  {"environment_id", nullptr},
                  {"file_path", (dir_.path() / "a.txt").string()},
                  {"id", window},
                  {"metadata", nullptr},
                  {"node_type", "create"},
                  {"objective_id", o},
                  {"operation_details", nullptr},
                  {"parent_thread_id", nullptr},
                  {"snapshot_after", q("select snapshot_after from mutation_windows")},
                  {"snapshot_before", q("select snapshot_before from mutation_windows")},
                  {"thread_id", t},
                  {"thread_name", "main"},
                  {"timestamp", q("select started_at from mutation_windows")},
                  {"tree_hash_after", nullptr},
                  {"tree_hash_before", nullptr}}));
  // The threads come oldest first and include the one named other, which has no node in the graph.
  const Json threads = Json::array({{{"id", t},
                                     {"name", "main"},
                                     {"objective_id", o},
                                     {"parent_thread_id", nullptr},
                                     {"status", "active"}},
                                    {{"id", other},
                                     {"name", "other"},
                                     {"objective_id", o},
                                     {"parent_thread_id", nullptr},
                                     {"status", "active"}}});
  EXPECT_EQ(graph["threads"], threads);

  // The thread filter removes the event, which belongs to no thread, but leaves the list of
  // threads whole.
  graph = result("get_zevirodev_graph", {{"thread_id", t}});
  EXPECT_EQ(ids(graph["nodes"]), (Strings{window}));
  EXPECT_EQ(graph["threads"], threads);
  // The stored status text is shown as it is.
  q("update threads set status='Completed' where id='" + other + "'");
  // The thread list answers the same stored text as active, so the two methods differ here.
  EXPECT_EQ(result("get_zevirodev_graph", {{"limit", 1}})["threads"][1]["status"], "Completed");
  EXPECT_EQ(result("get_zevirodev_graph", {{"limit", 1}})["has_more"], true);

  const Json details = result("get_mutation_window_details", {{"window_id", window}});
  EXPECT_EQ(keys_of(details), (Strings{"agent_run_id", "changesets", "ended_at", "execution_id",
                                       "id", "snapshot_after", "snapshot_before", "started_at"}));
  EXPECT_EQ(details["id"], window);
  EXPECT_EQ(details["agent_run_id"], run);
  ASSERT_EQ(details["changesets"].size(), 1u);
  const Json& change = details["changesets"][0];
  EXPECT_EQ(keys_of(change), (Strings{"created_at", "diff", "file_path", "id", "operation"}));
  EXPECT_EQ(change["operation"], "create");
  // All three times must have the numeric offset form, with no fraction of a second or one of 3, 6
  // or 9 digits.
  for (const Json* time : {&details["started_at"], &details["ended_at"], &change["created_at"]}) {
    EXPECT_TRUE(full_match(time->get<std::string>(), kDbTime)) << *time;
  }

  // A stored Z time comes back with the numeric offset; an open window has no end yet.
  q("update mutation_windows set started_at='2025-01-02T03:04:05Z', ended_at=NULL, "
    "snapshot_after=NULL");
  // The window id is passed by position here, and the missing end time and snapshot come back as
  // null.
  const Json open = result("get_mutation_window_details", Json::array({window}));
  EXPECT_EQ(open["started_at"], "2025-01-02T03:04:05+00:00");
  EXPECT_TRUE(open["ended_at"].is_null());
  EXPECT_TRUE(open["snapshot_after"].is_null());

  EXPECT_EQ(
      call("get_mutation_window_details", {{"window_id", "nope"}})["error"],
      (Json{{"code", -32030}, {"message", "Snapshot not found: Mutation window not found: nope"}}));
  // Leaving out the params is a parse error, with a code of its own, not an unknown window.
  EXPECT_EQ(call("get_mutation_window_details")["error"]["code"], -32700);
}

}  // namespace
}  // namespace zv::e2e
