// ZevirodevEventRepo against a real database: the event list's filters, the narrative graph's
// merge of window and event rows, and the window details.
#include "storage/repositories/zevirodev_event_repo.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "storage/repo_fixture.hpp"

namespace zv {
namespace {

// Rows are seeded as raw SQL, so tests can store values the repository itself might not write, and
// each read then goes through ZevirodevEventRepo inside on_db().
class EventRepoTest : public testing::RepoTest {
 protected:
  // `thread` and `parent` go into the statement unquoted, so a caller passes either a quoted
  // literal such as "'t1'" or the word NULL; the other arguments are quoted here.
  void add_event(const std::string& id, const std::string& type, const std::string& thread,
                 const std::string& parent, const std::string& created_at) {
    seed(
        "INSERT INTO zevirodev_events (id, event_type, thread_id, parent_thread_id, "
        "created_at) VALUES ('" +
        id + "', '" + type + "', " + thread + ", " + parent + ", '" + created_at + "')");
  }
  // Each window hangs on run r1, so the tests call seed_narrative() first; the graph reaches the
  // thread and agent name through that run.
  void add_window(const std::string& id, const std::string& started_at) {
    seed(
        "INSERT INTO mutation_windows (id, execution_id, snapshot_before, snapshot_after, "
        "started_at, agent_run_id) VALUES ('" +
        id + "', 'e', 'before', NULL, '" + started_at + "', 'r1')");
  }
  // The file path comes from the id: change "c1" touches "c1.txt".
  void add_change(const std::string& id, const std::string& window, const std::string& op,
                  const std::string& created_at) {
    seed(
        "INSERT INTO change_sets (id, mutation_window_id, file_path, operation, created_at) "
        "VALUES ('" +
        id + "', '" + window + "', '" + id + ".txt', '" + op + "', '" + created_at + "')");
  }

  ZevirodevGraph graph(std::optional<std::string> thread, std::optional<std::int64_t> limit,
                       std::optional<std::int64_t> offset = std::nullopt) {
    return on_db([=](db::Connection c) {
      return ZevirodevEventRepo::get_zevirodev_graph(c, thread, limit, offset);
    });
  }

  // One "id:node_type" entry per node, such as "w1:mutation", in graph order; repeated ids stay
  // visible.
  static std::vector<std::string> node_keys(const ZevirodevGraph& g) {
    std::vector<std::string> out;
    for (const auto& n : g.nodes) out.push_back(n.id + ":" + n.node_type);
    return out;
  }

  std::vector<std::string> listed(std::optional<std::string> type,
                                  std::optional<std::string> thread,
                                  std::optional<std::int64_t> limit = std::nullopt,
                                  std::optional<std::int64_t> offset = std::nullopt) {
    auto events = on_db(
        [=](db::Connection c) { return ZevirodevEventRepo::list(c, type, thread, limit, offset); });
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
  }
};

TEST_F(EventRepoTest, InsertedEventReadsBackWithItsLinksAndMetadata) {
  ZevirodevEvent e = ZevirodevEvent::make("thread_forked");
  e.thread_id = "nowhere";  // links are not checked
  e.snapshot_id = "s";
  // The keys are given out of order on purpose: the stored text must come back with "a" before
  // "z".
  e.metadata = Json::parse(R"({"z":1,"a":true})");
  EXPECT_EQ(on_db([e](db::Connection c) { return outcome(ZevirodevEventRepo::insert(c, e)); }),
            "ok");
  EXPECT_EQ(rows("SELECT metadata FROM zevirodev_events"),
            std::vector<std::string>{R"({"a":true,"z":1})"});
  auto events = on_db([](db::Connection c) {
    return ZevirodevEventRepo::list(c, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, e.id);
  EXPECT_EQ(events[0].thread_id, "nowhere");
  EXPECT_EQ(events[0].snapshot_id, "s");
  EXPECT_FALSE(events[0].agent_run_id.has_value());
  EXPECT_EQ(events[0].metadata, e.metadata);
  EXPECT_EQ(events[0].created_at, e.created_at);
  // A second insert of the same event must fail with a database error, neither replacing the row
  // nor passing silently.
  EXPECT_EQ(on_db([e](db::Connection c) { return outcome(ZevirodevEventRepo::insert(c, e)); }),
            "Sqlite");
}

TEST_F(EventRepoTest, ListFiltersMatchTheOwnThreadOnlyAndPage) {
  add_event("e1", "a", "'t1'", "NULL", "2024-05-01T10:00:01+00:00");
  add_event("e2", "b", "'t1'", "NULL", "2024-05-01T10:00:02+00:00");
  // e3 names t1 only as its parent, so listing t1 must leave it out, unlike the graph, which takes
  // such events.
  add_event("e3", "a", "'t2'", "'t1'", "2024-05-01T10:00:03+00:00");
  add_event("e4", "a", "NULL", "NULL", "2024-05-01T10:00:04+00:00");
  // This row matches both filters but its time has a space for the "T" and no offset, and no
  // listing returns it. As text the space sorts below "T", so in descending text order it falls
  // after e1 and does not shift the pages checked below.
  add_event("bad", "a", "'t1'", "NULL", "2024-05-01 10:00:05");
  using V = std::vector<std::string>;
  EXPECT_EQ(listed(std::nullopt, std::nullopt), (V{"e4", "e3", "e2", "e1"}));
  EXPECT_EQ(listed("a", "t1"), (V{"e1"}));
  EXPECT_EQ(listed(std::nullopt, "t1"), (V{"e2", "e1"}));
  EXPECT_EQ(listed("a", std::nullopt), (V{"e4", "e3", "e1"}));
  EXPECT_EQ(listed(std::nullopt, std::nullopt, 2, 1), (V{"e3", "e2"}));
  // A limit of -1 means no limit, so skipping three of e4, e3, e2, e1 leaves e1.
  EXPECT_EQ(listed(std::nullopt, std::nullopt, -1, 3), (V{"e1"}));
}

TEST_F(EventRepoTest, EventListDefaultsToAHundred) {
  std::string sql;
  // Five rows more than the default limit. They share one time, so only counts are checked, not
  // order.
  for (int i = 0; i < 105; ++i) {
    sql += "INSERT INTO zevirodev_events (id, event_type, created_at) VALUES ('e" +
           std::to_string(i) + "', 'x', '2024-05-01T10:00:00+00:00');";
  }
  seed(sql);
  EXPECT_EQ(listed(std::nullopt, std::nullopt).size(), 100u);
  EXPECT_EQ(listed(std::nullopt, std::nullopt, -1).size(), 105u);
}

TEST_F(EventRepoTest, GraphMergesWindowRowsAheadOfEventsOnTiesAndCutsToTheLimit) {
  seed_narrative();
  // t0 has no windows or events, yet the graph must still list it, with its status as stored.
  seed(
      "INSERT INTO threads (id, objective_id, name, parent_thread_id, status, created_at, "
      "updated_at) VALUES ('t0', 'o1', 'older', NULL, 'Completed', "
      "'2023-01-01T00:00:00+00:00', '2023-01-01T00:00:00+00:00')");
  add_window("w1", "2024-05-01T10:00:02+00:00");
  // Two changes in one window give two nodes with the id w1, one per change.
  add_change("c1", "w1", "create", "2024-05-01T10:00:02+00:00");
  add_change("c2", "w1", "modify", "2024-05-01T10:00:03+00:00");
  // The same time as w1 forces the tie that the window rows must win.
  add_event("e1", "note", "'t1'", "NULL", "2024-05-01T10:00:02+00:00");

  const ZevirodevGraph all = graph(std::nullopt, 50);
  ASSERT_EQ(all.nodes.size(), 3u);
  EXPECT_EQ(all.nodes[0].id, "w1");
  EXPECT_EQ(all.nodes[1].id, "w1");
  EXPECT_EQ(all.nodes[2].id, "e1");
  const ZevirodevGraphNode& w = all.nodes[0];
  EXPECT_EQ(w.thread_id, "t1");
  EXPECT_EQ(w.thread_name, "main");
  EXPECT_EQ(w.agent_run_id, "r1");
  EXPECT_EQ(w.agent_name, "agent");
  EXPECT_EQ(w.objective_id, "o1");
  EXPECT_EQ(w.snapshot_before, "before");
  // The time is the window's start: had the changes' own times been used, c2 would come first with
  // 10:00:03.
  EXPECT_EQ(w.timestamp, "2024-05-01T10:00:02+00:00");
  // Only presence is checked, since the order of the two changes within a window is not fixed
  // here.
  EXPECT_TRUE(w.file_path.has_value());

  const ZevirodevGraph one = graph(std::nullopt, 1);
  ASSERT_EQ(one.nodes.size(), 1u);
  EXPECT_EQ(one.nodes[0].id, "w1");

  // The limit cuts nodes only; the thread list is whole in both graphs.
  for (const ZevirodevGraph* g : {&all, &one}) {
    ASSERT_EQ(g->threads.size(), 2u);
    EXPECT_EQ(g->threads[0].id, "t0");
    EXPECT_EQ(g->threads[0].status, "Completed");
    EXPECT_EQ(g->threads[1].id, "t1");
  }
}

TEST_F(EventRepoTest, GraphNodesFromEventsAndBareWindows) {
  seed_narrative();
  add_window("w1", "2024-05-01T10:00:00+00:00");
  // Metadata that is not JSON reads as null instead of failing the graph. The event's snapshot_id
  // shows up as snapshot_after, and without a thread its thread and objective fields are empty
  // strings, while a missing run is null.
  seed(
      "INSERT INTO zevirodev_events (id, event_type, snapshot_id, environment_id, metadata, "
      "created_at) VALUES ('e1', 'environment_created', 's1', 'env', 'not json', "
      "'2024-05-01T10:00:01+00:00')");
  const ZevirodevGraph g = graph(std::nullopt, std::nullopt);
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(write_json(record_to_json(g.nodes[0])),
            R"({"agent_name":null,"agent_run_id":null,"environment_id":"env","file_path":null,)"
            R"("id":"e1","metadata":null,"node_type":"environment_created","objective_id":"",)"
            R"("operation_details":null,"parent_thread_id":null,"snapshot_after":"s1",)"
            R"("snapshot_before":null,"thread_id":"","thread_name":"",)"
            R"("timestamp":"2024-05-01T10:00:01+00:00","tree_hash_after":null,)"
            R"("tree_hash_before":null})");
  EXPECT_EQ(g.nodes[1].node_type, "mutation");
  // A window without changes still gives one node, with no file path.
  EXPECT_FALSE(g.nodes[1].file_path.has_value());
}

TEST_F(EventRepoTest, GraphOrdersByStoredTextAndOffsetsEachSource) {
  seed_narrative();
  add_window("w5", "2024-05-01T10:00:05+00:00");
  add_window("w3", "2024-05-01T10:00:03+00:00");
  add_event("e4", "x", "'t1'", "NULL", "2024-05-01T10:00:04+00:00");
  add_event("e1", "x", "'t1'", "NULL", "2024-05-01T10:00:01+00:00");
  using V = std::vector<std::string>;
  EXPECT_EQ(node_keys(graph(std::nullopt, 2)), (V{"w5:mutation", "e4:x"}));
  // The offset skips one row in each source, w5 and e4, before the merge. Skipping one row of the
  // merged list would give e4 and w3 instead.
  EXPECT_EQ(node_keys(graph(std::nullopt, 2, 1)), (V{"w3:mutation", "e1:x"}));
  EXPECT_EQ(node_keys(graph(std::nullopt, -1)).size(), 4u);

  // "Z" sorts above "." so the shorter whole-second text counts as newer.
  add_event("z", "x", "'t1'", "NULL", "2024-05-01T10:00:06Z");
  // By the clock this is half a second newer than z, so ordering by parsed time would swap the
  // two.
  add_event("frac", "x", "'t1'", "NULL", "2024-05-01T10:00:06.500+00:00");
  EXPECT_EQ(node_keys(graph(std::nullopt, 2)), (V{"z:x", "frac:x"}));
}

TEST_F(EventRepoTest, GraphWithAThreadTakesItsWindowsAndEventsNamingItAsParent) {
  seed_narrative();
  // w2 is the newest row of all, so it would head the list if the thread filter missed windows.
  seed(
      "INSERT INTO threads (id, objective_id, name, status, created_at, updated_at) VALUES "
      "('t2', 'o1', 'other', 'active', '2024-01-02T00:00:00+00:00', "
      "'2024-01-02T00:00:00+00:00');"
      "INSERT INTO agent_runs (id, thread_id, agent_name, status, started_at) VALUES "
      "('r2', 't2', 'agent', 'active', '2024-01-02T00:00:00+00:00');"
      "INSERT INTO mutation_windows (id, execution_id, snapshot_before, started_at, "
      "agent_run_id) VALUES ('w2', 'e', 'b', '2024-05-01T10:00:09+00:00', 'r2')");
  add_window("w1", "2024-05-01T10:00:00+00:00");
  // t9 has no row in threads; the event is taken for its parent t1 alone.
  add_event("child", "x", "'t9'", "'t1'", "2024-05-01T10:00:01+00:00");
  add_event("elsewhere", "x", "'t2'", "NULL", "2024-05-01T10:00:02+00:00");
  const ZevirodevGraph g = graph("t1", std::nullopt);
  EXPECT_EQ(node_keys(g), (std::vector<std::string>{"child:x", "w1:mutation"}));
  // The thread filter narrows the nodes, not the thread list.
  EXPECT_EQ(g.threads.size(), 2u);
}

TEST_F(EventRepoTest, WindowDetailsUseTheDatabaseTimeForm) {
  seed_narrative();
  // Stored with "Z", the time must come back ending in "+00:00".
  add_window("w1", "2024-05-01T10:00:00Z");
  auto details = on_db(
      [](db::Connection c) { return ZevirodevEventRepo::get_mutation_window_details(c, "w1"); });
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(write_json(record_to_json(*details)),
            R"({"agent_run_id":"r1","changesets":[],"ended_at":null,"execution_id":"e","id":"w1",)"
            R"("snapshot_after":null,"snapshot_before":"before",)"
            R"("started_at":"2024-05-01T10:00:00+00:00"})");

  // The +02:00 time must come back in UTC with its fraction kept: 12:00:00.250 less two hours is
  // 10:00:00.250.
  add_change("c1", "w1", "create", "2024-05-01T12:00:00.250+02:00");
  seed("UPDATE mutation_windows SET ended_at = '2024-05-01T10:00:01+00:00' WHERE id = 'w1'");
  details = on_db(
      [](db::Connection c) { return ZevirodevEventRepo::get_mutation_window_details(c, "w1"); });
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->ended_at, "2024-05-01T10:00:01+00:00");
  ASSERT_EQ(details->changesets.size(), 1u);
  EXPECT_EQ(write_json(record_to_json(details->changesets[0])),
            R"({"created_at":"2024-05-01T10:00:00.250+00:00","diff":null,"file_path":"c1.txt",)"
            R"("id":"c1","operation":"create"})");

  // An unknown id gives an empty optional, not an error.
  auto none = on_db([](db::Connection c) {
    return ZevirodevEventRepo::get_mutation_window_details(c, "missing");
  });
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace zv
