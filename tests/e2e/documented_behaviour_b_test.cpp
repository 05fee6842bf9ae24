// What the method reference states about tree-hash params, tagged params by position, the error
// texts, the counts and paging of the lists, directory listings and archive imports, asserted
// against the engine binary so that the reference cannot drift from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/narrative_engine.hpp"

namespace zv::e2e {
namespace {

// Drives the engine through JSON requests and compares its answers, texts included, with literal
// expected values. A test starts the engine, usually takes an agent run from new_run(), which also
// leaves its thread in thread_, and builds state through writes, snapshots or events before it
// asserts. Tables of cases hold method, params and expected answer, so a failing row names its
// request. Engine state lasts for the length of a test, so rows and statements later in a test see
// what earlier ones changed.
class ReferenceStatedAnswers : public NarrativeEngine {
 protected:
  // A fresh objective, thread and agent run; returns the run.
  std::string new_run() {
    // Replaces the thread kept from an earlier call, so a test that needs two threads makes the
    // second with thread() directly and leaves thread_ on the first.
    thread_ = thread(objective());
    return agent_run(thread_);
  }
  static Json ctx(const std::string& run) { return {{"agent_run_id", run}}; }
  // The "error" of a request, or the whole answer when it did not fail.
  Json error_of(std::string_view method, const Json& params) {
    // Returning the whole answer on success makes a comparison with an expected error fail and
    // print what the engine said, where a lookup of a missing member would hide it.
    const Json answer = call(method, params);
    return answer.contains("error") ? answer["error"] : answer;
  }
  static Json error(int code, const std::string& message) {
    return {{"code", code}, {"message", message}};
  }
  // The `node_type` of each graph node, in the answer's order.
  static std::vector<std::string> node_types(const Json& graph) {
    // Order is kept because the graph test asserts newest first, not just which types occur.
    std::vector<std::string> out;
    for (const Json& node : graph["nodes"]) out.push_back(node["node_type"]);
    return out;
  }
  // The git directory the archive test asks for references. It lies inside the workspace, which is
  // why .ostrel also turns up in the directory listings.
  std::filesystem::path shadow() const { return dir_.path() / ".ostrel" / "shadow"; }
  // The engine for a test that starts shells: bash, with an empty HOME so that no start-up file
  // of the user's runs in them.
  void start_for_shells() {
    // Takes the place of start(): a test calls one or the other before its first request, since
    // both the environment and the workspace are fixed when the process is launched.
    EngineOptions options =
        EngineProcess::in_workspace(dir_.path(), {"--workspace", dir_.path().string()});
    options.env = {{"HOME", home_.path().string()}, {"SHELL", "/bin/bash"}};
    engine_ = std::make_unique<EngineProcess>(std::move(options));
    // One harmless request shows that the new process answers before a test builds on it. The
    // assertion returns from its function on failure, which is why this helper returns void.
    ASSERT_TRUE(call("fs_exists", {{"path", "."}}).contains("result"));
  }

  // The thread of the latest new_run(); empty until that is called.
  std::string thread_;
  TempDir home_;
};

// Follows one tree hash through four methods in shortened, upper-case, overlong, empty and non-hex
// form. Methods that parse the hash as a git id differ from get_snapshot, which does not parse it.
TEST_F(ReferenceStatedAnswers, TreeHashParamsArePaddedNeverAbbreviatedAndCheckedAsHex) {
  start();
  const std::string run = new_run();
  const std::string tree = write("a.txt", run)["result"]["snapshot_id"];
  // Seven digits would be enough for git's own abbreviations, so a "not found" answer shows that
  // the engine does not resolve them.
  const std::string short_hash = tree.substr(0, 7);
  std::string upper = tree;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The seven digits kept plus 33 zeros make the 40 digits of a full id: a short hash is filled up
  // on the right and then looked up as if it were complete.
  const Json not_found =
      error(-32001, "Git error: object not found - no match for id (" + short_hash +
                        std::string(33, '0') + "); class=Odb (9); code=NotFound (-3)");
  // The refused text is repeated unchanged at the end of the message, so an empty hash leaves the
  // message ending in the colon and space.
  const auto invalid = [](const std::string& text) {
    return error(-32600, "Invalid operation: Invalid OID: " + text);
  };
  struct Case {
    std::string method;
    Json params;
    Json answer;  // the error, or the result
  };
  // Upper case is accepted as hex and echoed as asked: restored_to is the upper-case text while
  // current_snapshot is the stored lower-case hash. Only too short is padded; tree + "0" has 41
  // digits and is refused, as are the empty text and "xyz". The upper-case restore goes back to
  // the tree the one write produced, so the rows after it still find the same state.
  const std::vector<Case> cases = {
      {"get_file_at_snapshot", {{"tree_hash", short_hash}, {"file_path", "a.txt"}}, not_found},
      {"diff_snapshots", {{"from_hash", short_hash}, {"to_hash", tree}}, not_found},
      {"restore_snapshot", {{"tree_hash", short_hash}, {"context", ctx(run)}}, not_found},
      {"get_file_at_snapshot",
       {{"tree_hash", upper}, {"file_path", "a.txt"}},
       {{"content", "hi"}, {"encoding", "utf8"}, {"file_path", "a.txt"}, {"tree_hash", upper}}},
      {"restore_snapshot",
       {{"tree_hash", upper}, {"context", ctx(run)}},
       {{"current_snapshot", tree}, {"restored_to", upper}, {"success", true}}},
      {"get_file_at_snapshot",
       {{"tree_hash", tree + "0"}, {"file_path", "a.txt"}},
       invalid(tree + "0")},
      {"get_file_at_snapshot", {{"tree_hash", ""}, {"file_path", "a.txt"}}, invalid("")},
      {"diff_snapshots", {{"from_hash", tree}, {"to_hash", "xyz"}}, invalid("xyz")},
      // get_snapshot compares the text with the stored hashes.
      {"get_snapshot",
       {{"tree_hash", short_hash}},
       error(-32030, "Snapshot not found: " + short_hash)},
      {"get_snapshot", {{"tree_hash", upper}}, error(-32030, "Snapshot not found: " + upper)},
  };
  for (const Case& c : cases) {
    const Json answer = call(c.method, c.params);
    // One field serves both outcomes: the error is compared if there is one, else the result. An
    // error object has code and message, so it cannot pass for one of the expected results.
    EXPECT_EQ(answer.contains("error") ? answer["error"] : answer["result"], c.answer)
        << c.method << " " << c.params.dump();
  }
}

// A tagged param may be an object with "type" or an array whose first element is the tag. By name
// an optional field can be left out; by position it has to be there, as null if it has no value.
TEST_F(ReferenceStatedAnswers, TaggedParamsByPositionNeedEveryField) {
  start();
  const std::string run = new_run();
  write("a.txt", run);
  // Taken after the write, so the snapshot holds a.txt, which the listing and readFile rows
  // expect.
  const std::string s = result("createSnapshot", {{"agent_run_id", run}})["snapshot_id"];
  const Json listing = {{"entries", Json::array({Json::array({"a.txt", false})})},
                        {"type", "directoryListing"}};
  // Here n counts the elements after the tag and k the fields the variant has. For
  // ["withBaseSnapshot", s] they are 1 and 2, giving "invalid length 1, expected struct variant
  // MergeStrategy::WithBaseSnapshot with 2 elements". The singular is used only for k = 1.
  const auto short_by = [](std::size_t n, const std::string& variant, std::size_t k) {
    return error(-32700, "JSON error: invalid length " + std::to_string(n) +
                             ", expected struct variant " + variant + " with " + std::to_string(k) +
                             (k == 1 ? " element" : " elements"));
  };
  struct Case {
    std::string method;
    Json choice;  // the `command` of browseSnapshot, else the `strategy`
    Json answer;  // the error, or the result
  };
  // Too few and too many elements give different texts: ["listDirectory"] is length 0 of 1 and
  // names the variant, while ["listDirectory", null, 1] is length 2 and says "expected 1 element
  // in sequence". A variant without fields takes the tag alone, so even a null after "revert" is
  // one too many. Checking a snapshot against itself as base finds no conflicts and merges to its
  // own tree. Both checkout rows fail, so the table leaves the workspace as it was.
  const std::vector<Case> cases = {
      {"browseSnapshot", Json::array({"listDirectory", nullptr}), listing},
      {"browseSnapshot", {{"type", "listDirectory"}}, listing},
      {"browseSnapshot", Json::array({"listDirectory"}),
       short_by(0, "BrowseCommand::ListDirectory", 1)},
      {"browseSnapshot", Json::array({"listDirectory", nullptr, 1}),
       error(-32700, "JSON error: invalid length 2, expected 1 element in sequence")},
      {"browseSnapshot",
       Json::array({"readFile", "a.txt"}),
       {{"content", "hi"}, {"path", "a.txt"}, {"type", "fileContent"}}},
      {"checkSnapshotConflicts", Json::array({"toCurrentCode"}),
       short_by(0, "MergeStrategy::ToCurrentCode", 1)},
      {"checkSnapshotConflicts", Json::array({"withBaseSnapshot", s}),
       short_by(1, "MergeStrategy::WithBaseSnapshot", 2)},
      {"checkSnapshotConflicts",
       Json::array({"withBaseSnapshot", s, s}),
       {{"conflicts", Json::array()},
        {"has_conflicts", false},
        {"merged_tree_hash", result("get_snapshot", {{"id", s}})["tree_hash"]}}},
      {"checkoutSnapshot", Json::array({"replace"}), short_by(0, "CheckoutStrategy::Replace", 1)},
      {"checkoutSnapshot", Json::array({"revert", nullptr}),
       error(-32700, "JSON error: invalid length 1, expected 0 elements in sequence")},
  };
  for (const Case& c : cases) {
    // The three methods take the same snapshot_id and differ only in the name of the member that
    // carries the tagged value.
    const char* member = c.method == "browseSnapshot" ? "command" : "strategy";
    const Json answer = call(c.method, {{"snapshot_id", s}, {member, c.choice}});
    EXPECT_EQ(answer.contains("error") ? answer["error"] : answer["result"], c.answer)
        << c.method << " " << c.choice.dump();
  }
  // The outer params can go by position as well: the snapshot id first, then the command, itself
  // an array.
  EXPECT_EQ(result("browseSnapshot", Json::array({s, Json::array({"listDirectory", nullptr})})),
            listing);
  // The accepted counterpart of the refused ["revert", null] row. It comes last because it is the
  // one checkout here that is carried out.
  EXPECT_EQ(
      result("checkoutSnapshot",
             {{"snapshot_id", s}, {"strategy", Json::array({"revert"})}})["safety_snapshot_id"],
      nullptr);
}

// Pairs each failing request with its exact code and text. The same code covers several causes, so
// the message is what tells them apart.
TEST_F(ReferenceStatedAnswers, ErrorsCarryTheTextsOfTheErrorTable) {
  start();
  const std::string run = new_run();
  // A directory is needed for the two "Is a directory" rows: neither deleting it nor writing to
  // its path as a file is accepted.
  std::filesystem::create_directories(dir_.path() / "folder" / "inside");
  write("a.txt", run);
  // The newest row of the timeline is the after-snapshot of that write: a row without a reference.
  const std::string file_snapshot = result("get_timeline", Json::object())["snapshots"][0]["id"];
  // An existing file that is not gzip gets past the opening step, so the import rows reach the
  // format check and not a missing-file error.
  const std::string plain = dir_.write_file("plain.tar.gz", "not compressed").string();
  // The raw strings only supply the quotes and brackets around kMasked. Some methods answer an
  // unknown id with this text, whereas the fs_ methods that change files name the failed foreign
  // key, so the two expectations must stay apart.
  const std::string masked = R"(AsyncDb error: Sqlite(")" + kMasked + R"("))";
  const Json no_ref =
      error(-32030, "Snapshot not found: No git ref for snapshot: " + file_snapshot);
  const Json foreign_key =
      error(-32002, R"(AsyncDb error: Sqlite("FOREIGN KEY constraint failed"))");
  struct Case {
    std::string method;
    Json params;
    Json error;
  };
  // In the base64 row "!!" fails at its first character: "!" is byte 33, hence symbol 33 at offset
  // 0. Rows with the id "ghost" show that an unknown id is reported in different ways: as a
  // database error where a row would refer to it, as "Snapshot not found" with -32030 even for a
  // trace or a mutation window, and as -32041 for a shell session. The fs_delete of a.txt stands
  // after the rows that need that file.
  const std::vector<Case> cases = {
      {"fs_list_dir",
       {{"path", "missing"}},
       error(-32600, "Invalid operation: Path is not a directory")},
      {"fs_list_dir",
       {{"path", "a.txt"}},
       error(-32600, "Invalid operation: Path is not a directory")},
      {"fs_write",
       {{"path", "b.txt"}, {"content", "!!"}, {"encoding", "base64"}, {"context", ctx(run)}},
       error(-32600, "Invalid operation: Invalid base64: Invalid symbol 33, offset 0.")},
      {"addCommit",
       {{"thread_id", thread_}, {"message", "m"}, {"snapshot_ids", Json::array()}},
       error(-32600, "Invalid operation: No snapshot IDs provided")},
      {"fs_delete",
       {{"path", "folder"}, {"context", ctx(run)}},
       error(-32000, "IO error: Is a directory (os error 21)")},
      {"fs_write",
       {{"path", "folder"}, {"content", "x"}, {"context", ctx(run)}},
       error(-32000, "IO error: Is a directory (os error 21)")},
      {"importSnapshotArchive",
       {{"archive_path", plain}, {"thread_id", thread_}},
       error(-32000, "IO error: not gzip data")},
      {"importUnifiedBundle", {{"bundle_path", plain}}, error(-32000, "IO error: not gzip data")},
      {"createSnapshot", {{"agent_run_id", "ghost"}}, error(-32002, masked)},
      {"create_thread", {{"objective_id", "ghost"}, {"name", "n"}}, error(-32002, masked)},
      {"create_agent_run", {{"thread_id", "ghost"}, {"agent_name", "a"}}, error(-32002, masked)},
      {"execute_command", {{"command", "true"}, {"context", ctx("ghost")}}, error(-32002, masked)},
      {"fs_write", {{"path", "b.txt"}, {"content", "x"}, {"context", ctx("ghost")}}, foreign_key},
      {"fs_apply_patch",
       {{"path", "a.txt"}, {"patch", "+x"}, {"context", ctx("ghost")}},
       foreign_key},
      {"fs_delete", {{"path", "a.txt"}, {"context", ctx("ghost")}}, foreign_key},
      {"get_objective",
       {{"id", "ghost"}},
       error(-32002, R"(AsyncDb error: Sqlite("Query returned no rows"))")},
      {"get_snapshot", {{"id", "ghost"}}, error(-32030, "Snapshot not found: ghost")},
      {"exportSnapshotBundle", {{"snapshot_id", file_snapshot}}, no_ref},
      {"exportUnifiedBundle", {{"snapshot_id", file_snapshot}}, no_ref},
      {"get_execution_trace",
       {{"execution_id", "ghost"}},
       error(-32030, "Snapshot not found: Trace not found: ghost")},
      {"get_mutation_window_details",
       {{"window_id", "ghost"}},
       error(-32030, "Snapshot not found: Mutation window not found: ghost")},
      {"pty_write",
       {{"session_id", "ghost"}, {"data", "x"}},
       error(-32041, "Session not found: ghost")},
      {"fs_read", {{"path", "missing"}}, error(-32060, "File not found: missing")},
      {"no_such_method", Json::object(),
       error(-32601, "RPC error: -32601 - Method not found: no_such_method")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.method, c.params), c.error) << c.method << " " << c.params.dump();
  }
  // Sent as a raw line because the version member itself is what is wrong. The code is the -32600
  // of invalid operations but the text starts with "Invalid Request", and the answer still carries
  // the request's id 7.
  EXPECT_EQ(engine_->request_line(
                R"({"jsonrpc":"1.0","id":7,"method":"fs_exists","params":{"path":"."}})"),
            (Json{{"jsonrpc", "2.0"},
                  {"error", error(-32600, "Invalid Request: jsonrpc must be '2.0'")},
                  {"id", 7}}));

  // Ids that name nothing are taken by these methods without an error.
  EXPECT_EQ(result("complete_agent_run", {{"id", "ghost"}, {"status", "completed"}})["success"],
            true);
  EXPECT_TRUE(result("record_zevirodev_event", {{"event_type", "e"}, {"thread_id", "ghost"}})
                  .contains("id"));
  EXPECT_EQ(result("fs_mkdir", {{"path", "m"}, {"context", ctx("ghost")}})["success"], true);
}

// A session whose shell has exited is still known to the engine: it answers -32040, not the -32041
// of an id that never existed, and it can still be closed.
TEST_F(ReferenceStatedAnswers, AnEndedShellTakesNoInputResizeOrSignal) {
  start_for_shells();
  const std::string run = new_run();
  const Json started = result(
      "execute_command", {{"command", "exit 0"}, {"is_mutating", false}, {"context", ctx(run)}});
  const std::string sid = started["session_id"];
  // The requests below depend on the shell being gone, and execute_command answers with the
  // session id without that being settled. Matching the session id keeps another session's exit
  // from ending the wait early.
  ASSERT_TRUE(engine_
                  ->wait_notification([&](const Json& n) {
                    return n["method"] == "execution.exit" && n["params"]["session_id"] == sid;
                  })
                  .has_value());
  const Json ended = error(-32040, "PTY error: PTY not started");
  EXPECT_EQ(error_of("pty_write", {{"session_id", sid}, {"data", "x"}}), ended);
  EXPECT_EQ(error_of("pty_resize", {{"session_id", sid}, {"cols", 100}, {"rows", 40}}), ended);
  EXPECT_EQ(error_of("pty_signal", {{"session_id", sid}, {"signal", "sigint"}}), ended);
  // Has to follow the three refusals, since they are about a session that has ended but has not
  // been closed.
  EXPECT_EQ(result("pty_close", {{"session_id", sid}}), (Json{{"success", true}}));
}

TEST_F(ReferenceStatedAnswers, CountsArePagesOrTotalsAndTheGraphPagesWindowsAndEventsApart) {
  start();
  const std::string run = new_run();
  // Brings a second objective and a second thread without touching thread_. With the extra agent
  // run on thread_ below, each of the three totals is 2.
  const std::string other_thread = thread(objective(), "other");
  agent_run(thread_);
  write("one.txt", run);
  write("two.txt", run);
  // Recorded without thread or environment, to show how the graph and the event list render absent
  // values. The event after it has both and is the newest, so it comes first in the answers.
  const std::string bare = result("record_zevirodev_event", {{"event_type", "bare"}})["id"];
  result("record_zevirodev_event",
         {{"event_type", "threaded"}, {"thread_id", thread_}, {"environment_id", "env-x"}});

  // Totals: every objective, thread and agent run, whatever the page.
  EXPECT_EQ(result("list_objectives", {{"limit", 1}})["count"], 2);
  EXPECT_EQ(result("list_threads", {{"limit", 1}})["count"], 2);
  EXPECT_EQ(result("list_agent_runs", {{"limit", 1}})["count"], 2);
  // Pages: the rows answered.
  EXPECT_EQ(result("get_timeline", {{"limit", 1}})["count"], 1);
  const Json events = result("list_zevirodev_events", {{"limit", 1}});
  EXPECT_EQ(events["count"], 1);
  EXPECT_EQ(events["events"][0]["environment_id"], "env-x");
  // Offset 1 passes over the newest event and reaches the bare one, whose missing environment is
  // null rather than an empty string.
  EXPECT_EQ(
      result("list_zevirodev_events", {{"limit", 1}, {"offset", 1}})["events"][0]["environment_id"],
      nullptr);

  // Four nodes, newest first: the two events, then the two windows of the writes.
  const Json all = result("get_zevirodev_graph", Json::object());
  EXPECT_EQ(node_types(all), (std::vector<std::string>{"threaded", "bare", "create", "create"}));
  EXPECT_EQ(all["count"], 4);
  EXPECT_EQ(all["has_more"], false);
  const Json& threaded = all["nodes"][0];
  const Json& unthreaded = all["nodes"][1];
  EXPECT_EQ(unthreaded["id"], bare);
  EXPECT_EQ(threaded["thread_id"], thread_);
  EXPECT_EQ(unthreaded["thread_id"], "");
  // Even the event with a thread id gets no objective id or thread name in the graph; both stay
  // empty strings. The window nodes do carry the thread's name.
  for (const Json& node : {threaded, unthreaded}) {
    EXPECT_EQ(node["objective_id"], "") << node.dump();
    EXPECT_EQ(node["thread_name"], "") << node.dump();
  }
  EXPECT_EQ(threaded["environment_id"], "env-x");
  EXPECT_EQ(unthreaded["environment_id"], nullptr);
  EXPECT_EQ(all["nodes"][2]["thread_name"], "t");

  // A full page says has_more, also when nothing follows.
  const Json exact = result("get_zevirodev_graph", {{"limit", 4}});
  // All four nodes fit, yet has_more is true: it follows from the count reaching the limit. A
  // client that pages until has_more is false must therefore expect an empty last page.
  EXPECT_EQ(exact["count"], 4);
  EXPECT_EQ(exact["has_more"], true);
  const Json first = result("get_zevirodev_graph", {{"limit", 2}});
  EXPECT_EQ(node_types(first), (std::vector<std::string>{"threaded", "bare"}));
  EXPECT_EQ(first["has_more"], true);
  // The offset skips two windows and two events: the windows were on no page.
  const Json second = result("get_zevirodev_graph", {{"limit", 2}, {"offset", 2}});
  // With two windows and two events, an offset of 2 applied to each kind leaves nothing, although
  // the first page showed only the events. Limit 4 above is how the windows are reached.
  EXPECT_EQ(second["nodes"], Json::array());
  EXPECT_EQ(second["count"], 0);

  // Every thread, whatever the thread asked for.
  const Json of_thread = result("get_zevirodev_graph", {{"thread_id", other_thread}});
  // Nothing was written or recorded under the other thread, so the filter empties the nodes, while
  // the thread list still has both.
  EXPECT_EQ(of_thread["nodes"], Json::array());
  EXPECT_EQ(of_thread["threads"].size(), 2u);
}

// The asked path is joined to the workspace as text and is not normalised, so the entry paths keep
// its "." and ".." parts.
TEST_F(ReferenceStatedAnswers, ListingsShowTheEngineFoldersAndThePathAsAsked) {
  // Done before the engine starts so that the workspace has a .git folder, which the listing is
  // expected to show and not to hide.
  ASSERT_TRUE(run_program({"git", "init", "-q", dir_.path().string()}).status.ok());
  start();
  dir_.write_file("d/a.txt", "a");
  const std::string ws = dir_.path().string();
  struct Case {
    std::string path;
    std::vector<std::string> paths;  // sorted
  };
  // "." gives ws + "/./d", and "./" gives the same with no doubled slash. The empty path names the
  // workspace itself without the "/./" part, and an absolute path is used as it stands. "d/../d"
  // lists d but keeps the detour in the entry's path.
  const std::vector<Case> cases = {
      {".", {ws + "/./.git", ws + "/./.ostrel", ws + "/./d"}},
      {"./", {ws + "/./.git", ws + "/./.ostrel", ws + "/./d"}},
      {"", {ws + "/.git", ws + "/.ostrel", ws + "/d"}},
      {"./d", {ws + "/./d/a.txt"}},
      {"d/../d", {ws + "/d/../d/a.txt"}},
      {ws + "/d", {ws + "/d/a.txt"}},
  };
  for (const Case& c : cases) {
    const Json listed = result("fs_list_dir", {{"path", c.path}});
    std::vector<std::string> paths;
    for (const Json& entry : listed["entries"]) {
      paths.push_back(entry["path"]);
    }
    // The comparison is about the set of paths, not the engine's order. The expected lists are in
    // byte order, where "." comes before "d".
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.paths) << c.path;
  }
}

// An import unpacks over the current files and returns two snapshots: the new state, which is an
// ordinary one, and the state before, which exists only as a git reference.
TEST_F(ReferenceStatedAnswers, ArchiveImportsOverlayTheWorkspaceAndNameTheOldStateByRefAlone) {
  start();
  const std::string run = new_run();
  dir_.write_file("a.txt", "archived");
  const Json archived = result("createSnapshot", {{"agent_run_id", run}});
  const std::string archive =
      result("createSnapshotArchive", {{"snapshot_id", archived["snapshot_id"]}})["archive_path"];
  // Both changes are made after the archive was created: one file the archive will overwrite, and
  // one it does not know.
  dir_.write_file("a.txt", "changed");
  dir_.write_file("extra.txt", "not in the archive");

  const Json imported =
      result("importSnapshotArchive", {{"archive_path", archive}, {"thread_id", thread_}});
  EXPECT_EQ(read_bytes(dir_.path() / "a.txt"), "archived");
  EXPECT_EQ(read_bytes(dir_.path() / "extra.txt"), "not in the archive");
  // The new snapshot is of the workspace after the overlay, so it also holds extra.txt and its
  // tree differs from the archived one.
  EXPECT_NE(imported["tree_hash"], archived["tree_hash"]);
  EXPECT_EQ(result("get_snapshot", {{"id", imported["snapshot_id"]}})["tree_hash"],
            imported["tree_hash"]);

  const std::string previous = imported["previous_snapshot_id"];
  const std::string ref = "refs/snapshots/" + thread_ + "/" + previous;
  // for-each-ref prints nothing for a reference that does not exist, so getting the name back
  // proves that it does.
  EXPECT_EQ(git(shadow(), {"for-each-ref", "--format=%(refname)", ref}), ref);
  // A snapshot the engine does know, used as the other side in the requests that take two, so that
  // the error can only come from the previous one.
  const std::string current = archived["snapshot_id"];
  // Covers the id as main snapshot, as one side of a diff, as merge base and inside a list. All
  // are refused with the same text, so no request here changes the workspace.
  const std::vector<std::pair<std::string, Json>> takers = {
      {"get_snapshot", {{"id", previous}}},
      {"diff_snapshots", {{"from_snapshot", previous}, {"to_snapshot", current}}},
      {"exportSnapshotBundle", {{"snapshot_id", previous}}},
      {"exportUnifiedBundle", {{"snapshot_id", previous}}},
      {"createSnapshotArchive", {{"snapshot_id", previous}}},
      {"browseSnapshot", {{"snapshot_id", previous}, {"command", {{"type", "listDirectory"}}}}},
      {"checkoutSnapshot", {{"snapshot_id", previous}, {"strategy", {{"type", "revert"}}}}},
      {"mergeSnapshot",
       {{"snapshot_id", current},
        {"strategy", {{"type", "toCurrentCode"}, {"base_snapshot_id", previous}}}}},
      {"checkSnapshotRecovery", {{"snapshot_id", previous}, {"thread_id", thread_}}},
      {"addCommit",
       {{"thread_id", thread_}, {"message", "m"}, {"snapshot_ids", Json::array({previous})}}},
  };
  for (const auto& [method, params] : takers) {
    EXPECT_EQ(error_of(method, params), error(-32030, "Snapshot not found: " + previous)) << method;
  }
  // Deleting it answers as for any id and leaves the reference.
  EXPECT_EQ(result("deleteSnapshot", {{"snapshot_id", previous}}), (Json{{"deleted", true}}));
  // Asked again after the deletion: "deleted" being true says nothing about whether there was
  // something to delete, and the old state can still be reached through git.
  EXPECT_EQ(git(shadow(), {"for-each-ref", "--format=%(refname)", ref}), ref);
}

}  // namespace
}  // namespace zv::e2e
