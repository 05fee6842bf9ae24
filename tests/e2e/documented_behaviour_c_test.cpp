// What the method reference and the README say the engine answers, asked of the real binary:
// which snapshots a prune spares, what a restore records, how the recovery check splits changes,
// what a thread's graph takes, the change-set diff, ingestion's operation words, the `jsonrpc`
// member, what a failed unified import leaves, and where relative paths and the shell come from.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/narrative_engine.hpp"
#include "shadow_git/tar_fixture.hpp"
#include "support/narrative_document.hpp"

namespace zv::e2e {
namespace {

using zv::testing::narrative_text;

namespace fs = std::filesystem;

// One fixed time shared by the hand-built snapshot, commit and import rows, so nothing here
// depends on the clock.
constexpr std::string_view kNarrativeTimeC = "2025-01-01T00:00:00+00:00";

// Builds a snapshot row for a narrative, tied to no agent run. The tree hash is taken as given:
// callers pass 40 repeated digits, so a row can exist without any tree having been written for it.
Json narrative_snapshot_c(const std::string& id, const std::string& tree) {
  return {{"id", id},
          {"tree_hash", tree},
          {"created_at", kNarrativeTimeC},
          {"agent_run_id", nullptr},
          {"description", "from elsewhere"}};
}

// An ingestion with one record naming `file_path` and one file change of the word `operation`.
Json ingestion_c(const std::string& execution_id, const std::string& thread_id,
                 const std::string& file_path, const Json& operation) {
  // `operation` is a Json, not a string, so a caller can also send a number and reach the type
  // error. The one entry in `deleted_files` does not depend on `operation`, which is why an
  // ingestion reports one deleted file whatever word it carries.
  return Json{
      {"execution_id", execution_id},
      {"thread_id", thread_id},
      {"environment_id", "env-test"},
      {"records",
       {{{"operation_type", "fs_write"}, {"details", nullptr}, {"file_path", file_path}}}},
      {"changeset",
       {{"base_tree_hash", "b"},
        {"file_changes", {{{"path", file_path}, {"content", "c"}, {"operation", operation}}}},
        {"deleted_files", Json::array({"gone"})}}},
      {"base_anchor", {{"tree_hash", "t0"}, {"thread_id", thread_id}, {"environment_id", "e"}}},
      {"checkpoint",
       {{"tree_hash", "t1"},
        {"base_anchor_id", "anchor"},
        {"source_environment_id", "env-test"},
        {"sequence", 1}}},
  };
}

// Adds to the narrative fixture the means to look behind the engine's answers: the folders it
// keeps on disk, its snapshot refs and its exit notifications. The helpers that talk to the engine
// go through `engine_`, so one must have been started first, and after a restart they reach the
// new process.
class DocumentedEngineC : public NarrativeEngine {
 protected:
  Json error(std::string_view method, const Json& params = Json()) {
    return expect_error(*engine_, method, params);
  }
  // The context that names an agent run. The run need not exist; the restore test passes an
  // unknown one on purpose.
  static Json ctx(const std::string& run) { return {{"agent_run_id", run}}; }
  // This path and the one below hold only for an engine started without `--data-dir`. With that
  // option `.ostrel` is not created in the workspace, as the last test checks.
  fs::path shadow() const { return dir_.path() / ".ostrel" / "shadow"; }
  fs::path archives() const { return dir_.path() / ".ostrel" / "archives"; }

  // The engine with bash on an empty HOME, for tests that start commands.
  void start_with_shell_c(std::vector<std::string> extra = {}) {
    // `extra` goes after the workspace arguments. Calling this again after `stop()` starts a
    // second process on the same workspace, which the recovery test uses. The `fs_exists` request
    // at the end makes sure the engine answers before the test goes on; as the assertion sits in a
    // helper, its failure returns from the helper and not from the test.
    std::vector<std::string> args = {"--workspace", dir_.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    EngineOptions options = EngineProcess::in_workspace(dir_.path(), args);
    options.env = {{"HOME", home_.path().string()}, {"SHELL", "/bin/bash"}};
    engine_ = std::make_unique<EngineProcess>(std::move(options));
    ASSERT_TRUE(call("fs_exists", {{"path", "."}}).contains("result"));
  }
  bool wait_exit_c(const std::string& sid) {
    // Both the method and the session must match, so the exit of another session does not end the
    // wait. `params` is read only once the method has matched, since other notifications may have
    // other members. No match gives false.
    return engine_
        ->wait_notification([&](const Json& n) {
          return n["method"] == "execution.exit" && n["params"]["session_id"] == sid;
        })
        .has_value();
  }

  // A unified bundle file holding these entries, written by the gzip program.
  fs::path unified_file(const std::vector<zv::testing::TarEntry>& entries) {
    // The counter gives each archive its own name, so a test can hold several at once. `-n` keeps
    // a name and time out of the gzip header, and `-c` sends the bytes to standard output, from
    // where they are written to the file.
    return files_.write_file(
        "unified-" + std::to_string(++file_count_) + ".tar.gz",
        run_program({"gzip", "-n", "-c"}, {}, zv::testing::tar_bytes(entries)).out);
  }
  std::vector<fs::path> import_folders() const {
    std::vector<fs::path> found;
    // The iterator throws if the archives folder does not exist, so call this only after something
    // has created it. The order of the result is unspecified; use it for counts and for checks
    // that hold for each folder.
    for (const auto& entry : fs::directory_iterator(archives())) {
      if (entry.path().filename().string().starts_with("unified-import-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
  // Asks git directly, not the engine, for the full names of the refs below `refs/snapshots`. A
  // set lets two listings be compared as wholes.
  std::set<std::string> snapshot_refs() {
    const std::string listed =
        git(shadow(), {"for-each-ref", "--format=%(refname)", "refs/snapshots"});
    const std::vector<std::string> lines = split_lines(listed);
    return {lines.begin(), lines.end()};
  }

  // Empty, so a shell started with it as HOME finds no startup files there.
  TempDir home_;
  // Kept apart from the workspace, so the archives written here do not become part of the
  // snapshots taken of it.
  TempDir files_;
  int file_count_ = 0;
};

// ---- pruneSnapshots ----

TEST_F(DocumentedEngineC, APruneSparesImportRowsAndCommittedTreesAndTakesBroughtSnapshots) {
  // Another environment's snapshots: one in a snapshot bundle, one in a unified bundle.
  TempDir other_ws;
  // Declared outside the block, like `other_ws`, because they must outlive the other engine: its
  // process ends with the block, while the bundle files are imported further down.
  std::string bundle_path, unified_path, brought_by_bundle, brought_by_unified;
  {
    EngineOptions options =
        EngineProcess::in_workspace(other_ws.path(), {"--workspace", other_ws.path().string()});
    // Replaces an argument by its position, so it relies on the order in which `in_workspace` lays
    // out the arguments. A change to that order has to be carried over here.
    options.args[1] = "env-other";
    EngineProcess other(std::move(options));
    const auto make = [&](const std::string& method, const Json& params) {
      return expect_result(other, method, params);
    };
    const std::string o = make("create_objective", {{"description", "d"}})["id"];
    const std::string t = make("create_thread", {{"objective_id", o}, {"name", "t"}})["id"];
    const std::string run = make("create_agent_run", {{"thread_id", t}, {"agent_name", "a"}})["id"];
    other_ws.write_file("b1.txt", "1");
    brought_by_bundle = make("createSnapshot", {{"agent_run_id", run}})["snapshot_id"];
    // A second file gives the second snapshot a tree of its own, so the two bundles do not bring
    // the same content.
    other_ws.write_file("b2.txt", "2");
    brought_by_unified = make("createSnapshot", {{"agent_run_id", run}})["snapshot_id"];
    bundle_path = make("exportSnapshotBundle", {{"snapshot_id", brought_by_bundle}})["bundle_path"];
    unified_path =
        make("exportUnifiedBundle", {{"snapshot_id", brought_by_unified}})["bundle_path"];
  }

  start();
  const std::string t = thread(objective());
  const std::string run = agent_run(t);
  // Writes a file whose content is its own name and takes a snapshot. Each call names a new file,
  // so its tree differs from those before it; that keeps a commit of one tree from sparing the
  // snapshot of another.
  const auto snapshot = [&](const std::string& file) {
    dir_.write_file(file, file);
    return result("createSnapshot", {{"agent_run_id", run}})["snapshot_id"].get<std::string>();
  };
  const std::string committed = snapshot("c.txt");
  result("addCommit",
         {{"thread_id", t}, {"message", "m"}, {"snapshot_ids", Json::array({committed})}});
  // The same tree again, never committed itself.
  const std::string same_tree = result("createSnapshot", {{"agent_run_id", run}})["snapshot_id"];
  const std::string archive =
      result("createSnapshotArchive", {{"snapshot_id", committed}})["archive_path"];
  // Makes the workspace differ from the archived files before the import runs.
  dir_.write_file("extra.txt", "not in the archive");
  const std::string archive_import =
      result("importSnapshotArchive", {{"archive_path", archive}, {"thread_id", t}})["snapshot_id"];
  // Not committed through `addCommit`. Its tree is named by the commit inside the narrative below,
  // which must be what spares it.
  const std::string narrative_committed = snapshot("z.txt");
  // Has neither a commit nor an import row, so it is the engine's own snapshot that the prune has
  // to take.
  const std::string plain = snapshot("p.txt");

  // A narrative alone: two snapshot rows, an import row for one, a commit of a tree of ours.
  const Json commit = {
      {"id", "commit-x"},
      {"commit_hash", std::string(40, 'c')},
      {"tree_hash", result("get_snapshot", {{"id", narrative_committed}})["tree_hash"]},
      {"thread_id", "thread-x"},
      {"parent_commit_id", nullptr},
      {"message", "m"},
      {"notes", nullptr},
      {"environment_id", "env-x"},
      {"main_repo_commit_hash", nullptr},
      {"created_at", kNarrativeTimeC}};
  // Points at one of the two listed snapshots. The other differs only in having no such row, so
  // the pair shows that the import row decides.
  const Json import_row = {{"id", "import-x"},
                           {"snapshot_id", "listed-and-imported"},
                           {"remote_snapshot_ref_id", nullptr},
                           {"remote_environment_id", nullptr},
                           {"import_method", "archive"},
                           {"imported_at", kNarrativeTimeC},
                           {"previous_snapshot_id", nullptr}};
  const Json lists = {{"snapshots",
                       {narrative_snapshot_c("listed-and-imported", std::string(40, '1')),
                        narrative_snapshot_c("listed-only", std::string(40, '2'))}},
                      {"commits", {commit}},
                      {"snapshot_imports", {import_row}}};
  // The archive holds the narrative and no `git.bundle`, so the listed rows arrive without git
  // objects.
  const fs::path narrative =
      unified_file({{.name = "zevirodev.json", .data = narrative_text(lists)}});
  EXPECT_EQ(
      result("importUnifiedBundle", {{"bundle_path", narrative.string()}})["zevirodev_imported"],
      true);
  EXPECT_EQ(result("addSnapshotBundle", {{"bundle_path", bundle_path}})["snapshot_ids"],
            Json::array({brought_by_bundle}));
  EXPECT_EQ(result("importUnifiedBundle", {{"bundle_path", unified_path}})["snapshot_ids"],
            Json::array({brought_by_unified}));
  // Taken before the prune to prove that the brought snapshots had refs at all; without that,
  // their absence afterwards would show nothing.
  const std::set<std::string> refs_before = snapshot_refs();
  const auto has_ref_of = [](const std::set<std::string>& refs, const std::string& id) {
    // The slash makes the whole last part of the ref equal the id: a ref ending in `/xab` matches
    // `xab` but not `ab`. The parts in between do not matter.
    return std::any_of(refs.begin(), refs.end(),
                       [&](const std::string& ref) { return ref.ends_with("/" + id); });
  };
  for (const std::string& id : {brought_by_bundle, brought_by_unified}) {
    ASSERT_TRUE(has_ref_of(refs_before, id)) << id;
  }

  // Collected into a set because the order of the answer is not part of what is checked.
  std::set<std::string> pruned;
  const Json answer = result("pruneSnapshots", Json::object());
  for (const Json& id : answer["pruned_ids"]) pruned.insert(id);
  // Comparing for equality also proves what was spared: `listed-and-imported` and the archive
  // import by their import rows, `committed` by its commit, and `same_tree` and
  // `narrative_committed` because a commit holds the same tree, though no commit lists their ids.
  EXPECT_EQ(pruned,
            (std::set<std::string>{plain, "listed-only", brought_by_bundle, brought_by_unified}));
  const std::set<std::string> refs_after = snapshot_refs();
  for (const std::string& id : {brought_by_bundle, brought_by_unified, plain}) {
    EXPECT_FALSE(has_ref_of(refs_after, id)) << id;
  }
  for (const std::string& id : {committed, same_tree, archive_import, narrative_committed}) {
    EXPECT_TRUE(has_ref_of(refs_after, id)) << id;
  }
  // A second prune finds nothing, so the first one left no candidate behind, the brought snapshots
  // included.
  EXPECT_EQ(result("pruneSnapshots")["pruned_ids"], Json::array());
}

// ---- restore_snapshot ----

TEST_F(DocumentedEngineC, ARestoreTakesAnyContextAndStoresNothingOfItsOwn) {
  start();
  const std::string run = agent_run(thread(objective()));
  const std::string written = write("a.txt", run)["result"]["snapshot_id"];
  // Entry 1 of the timeline is the state from before the write, a tree without `a.txt`. The cases
  // below confirm this, as restoring it removes the file.
  const std::string empty = result("get_timeline", Json::object())["snapshots"][1]["tree_hash"];
  // Joins the row counts of five tables into one string such as `2,1,1,1,0`, so a single
  // comparison notices a row added to any of them.
  const std::string counts_sql =
      "SELECT (SELECT count(*) FROM snapshots) || ',' || (SELECT count(*) FROM mutation_windows) "
      "|| ',' || (SELECT count(*) FROM change_sets) || ',' || (SELECT count(*) FROM trace_records) "
      "|| ',' || (SELECT count(*) FROM execution_traces)";
  const std::string counts = q(counts_sql);
  const std::set<std::string> refs = snapshot_refs();

  struct Case {
    std::string tree;
    Json context;
    bool file_after;
  };
  // The trees alternate so that each restore has to change the folder: `a.txt` exists at the
  // start, goes, comes back and goes again. The contexts are an unknown run, a run with an extra
  // member, and the array form in place of an object.
  const std::vector<Case> cases = {
      {empty, ctx("no-such-run"), false},
      {written, {{"agent_run_id", run}, {"metadata", {{"why", "undo"}}}}, true},
      {empty, Json::array({"no-such-run"}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result("restore_snapshot", {{"tree_hash", c.tree}, {"context", c.context}}),
              (Json{{"current_snapshot", c.tree}, {"restored_to", c.tree}, {"success", true}}))
        << c.context.dump();
    EXPECT_EQ(fs::exists(dir_.path() / "a.txt"), c.file_after) << c.context.dump();
  }
  // Asks for the tree that has `a.txt` while the file is absent. The check after it can therefore
  // tell that the refused call restored nothing.
  EXPECT_EQ(error("restore_snapshot", {{"tree_hash", written}, {"context", Json::object()}}),
            (Json{{"code", -32700}, {"message", "JSON error: missing field `agent_run_id`"}}));
  EXPECT_FALSE(fs::exists(dir_.path() / "a.txt"));
  EXPECT_EQ(q(counts_sql), counts);
  EXPECT_EQ(snapshot_refs(), refs);
}

// ---- checkSnapshotRecovery ----

TEST_F(DocumentedEngineC, RecoverySplitsTheChangedFilesByTheThreadsOwnRecords) {
  // A remote engine takes the ingestion below without an imported anchor.
  start_with_shell_c({"--remote"});
  const std::string o = objective();
  const std::string t = thread(o);
  const std::string child = result(
      "create_thread", {{"objective_id", o}, {"name", "child"}, {"parent_thread_id", t}})["id"];
  const std::string run = agent_run(t);
  const std::string child_run = agent_run(child);
  const std::string closed_run = agent_run(t);
  // The content is "0" so that a later write of "1" counts as a modification. `kept.txt` is never
  // touched again and must not turn up among the changes.
  for (const char* file : {"a.txt", "gone.txt", "late.txt", "kept.txt"}) dir_.write_file(file, "0");
  const std::string s = result("createSnapshot", {{"agent_run_id", run}})["snapshot_id"];
  // With nothing changed, `recoverable` is false: it tells whether there are files to recover, not
  // whether the snapshot is usable.
  EXPECT_EQ(result("checkSnapshotRecovery", {{"snapshot_id", s}, {"thread_id", t}}),
            (Json{{"other_thread_changes", Json::array()},
                  {"recoverable", false},
                  {"recoverable_files", Json::array()},
                  {"total_changes", 0}}));

  const auto file_call = [&](const std::string& method, const std::string& path,
                             const std::string& by) {
    // Only a write carries `content`; a delete is sent with just the path and the context.
    Json params = {{"path", path}, {"context", ctx(by)}};
    if (method == "fs_write") params["content"] = "1";
    result(method, params);
  };
  file_call("fs_write", "a.txt", run);        // modified
  file_call("fs_write", "n.txt", run);        // added
  file_call("fs_write", "./b.txt", run);      // added, recorded as "./b.txt"
  file_call("fs_delete", "gone.txt", run);    // deleted
  file_call("fs_write", "d.txt", child_run);  // the child thread's
  result("complete_agent_run", {{"id", closed_run}, {"status", "completed"}});
  file_call("fs_write", "late.txt", closed_run);  // after its run ended: no record
  dir_.write_file("out.txt", "by no method");
  // Git does not track empty folders, so this one must not add to the number of changes.
  fs::create_directory(dir_.path() / "empty-folder");
  // The command writes a file under the thread's own run, yet `cmd.txt` is expected among the
  // other changes. The `exit 0` ends the shell, which brings the exit notification awaited next.
  const Json command = result(
      "execute_command",
      {{"command", "echo c > cmd.txt; exit 0"}, {"is_mutating", false}, {"context", ctx(run)}});
  // Without this wait the check could run before the shell has written `cmd.txt`.
  ASSERT_TRUE(wait_exit_c(command["session_id"].get<std::string>()));
  // The ingested record is what ties `ing.txt` to the thread. The file is then written directly,
  // by no method, so its place among the recoverable files can come only from that record.
  result("ingest_remote_execution_trace", ingestion_c("ingested", t, "ing.txt", "added"));
  dir_.write_file("ing.txt", "from elsewhere");
  // A run of an earlier engine process records nothing in this one.
  stop();
  // The restart also shows that earlier records last: `a.txt`, `n.txt` and `gone.txt` still count
  // as the thread's own below.
  start_with_shell_c({"--remote"});
  file_call("fs_write", "r.txt", run);

  // Added (in byte order), then modified, then deleted.
  const std::vector<std::string> changed = {"b.txt",   "cmd.txt", "d.txt", "ing.txt",  "n.txt",
                                            "out.txt", "r.txt",   "a.txt", "late.txt", "gone.txt"};
  struct Case {
    std::string thread;
    std::set<std::string> own;
  };
  // For the first thread 4 of the 10 changes are its own and 6 are not. `b.txt` is among the 6
  // because its record says `./b.txt`, which is not the same string. The unknown thread is no
  // error; it simply owns nothing.
  const std::vector<Case> cases = {
      {t, {"ing.txt", "n.txt", "a.txt", "gone.txt"}},
      {child, {"d.txt"}},
      {"no-such-thread", {}},
  };
  for (const Case& c : cases) {
    // Both lists are filled by walking `changed`, so each keeps that order. The order of the `own`
    // set plays no part.
    Json recoverable = Json::array();
    Json others = Json::array();
    for (const std::string& path : changed)
      (c.own.contains(path) ? recoverable : others).push_back(path);
    EXPECT_EQ(result("checkSnapshotRecovery", {{"snapshot_id", s}, {"thread_id", c.thread}}),
              (Json{{"other_thread_changes", others},
                    {"recoverable", !c.own.empty()},
                    {"recoverable_files", recoverable},
                    {"total_changes", changed.size()}}))
        << c.thread;
  }
}

// ---- The graph and the change sets ----

TEST_F(DocumentedEngineC, AThreadsGraphTakesEventsNamingItAsParentAndItsListDoesNot) {
  start();
  const std::string o = objective();
  const std::string t = thread(o);
  const std::string child = result(
      "create_thread", {{"objective_id", o}, {"name", "child"}, {"parent_thread_id", t}})["id"];
  write("w.txt", agent_run(t));
  write("cw.txt", agent_run(child));
  // Copies the fields before adding the type. Which of `thread_id` and `parent_thread_id` an event
  // carries is left to the caller, as that is what the test varies.
  const auto event = [&](const std::string& type, const Json& fields) {
    Json params = fields;
    params["event_type"] = type;
    result("record_zevirodev_event", params);
  };
  event("own", {{"thread_id", t}});
  event("child-naming-parent", {{"thread_id", child}, {"parent_thread_id", t}});
  event("child-alone", {{"thread_id", child}});
  event("parent-only", {{"parent_thread_id", t}});

  // An event node by its type, a window node by its file's name.
  const auto labels = [](const Json& nodes, const char* type_member) {
    std::set<std::string> out;
    for (const Json& node : nodes) {
      // The `contains` check is needed because reading a missing key of a const Json is undefined.
      // The conditional yields a temporary, which the const reference keeps alive to the end of
      // the loop body.
      const Json& file = node.contains("file_path") ? node["file_path"] : Json();
      // Window paths are absolute and contain the temporary folder, so only the file name is
      // compared.
      out.insert(file.is_string() ? fs::path(file.get<std::string>()).filename().string()
                                  : node[type_member].get<std::string>());
    }
    return out;
  };
  struct Case {
    std::string thread;
    std::set<std::string> graph;
    std::set<std::string> events;
  };
  // `child-naming-parent` belongs to the child and names the parent, so it is in both graphs but
  // only in the child's list. `parent-only` has no thread of its own: it shows in the parent's
  // graph and in neither list. `cw.txt` stays out of the parent's graph, so being a child thread
  // is not enough.
  const std::vector<Case> cases = {
      {t, {"w.txt", "own", "child-naming-parent", "parent-only"}, {"own"}},
      {child,
       {"cw.txt", "child-naming-parent", "child-alone"},
       {"child-naming-parent", "child-alone"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        labels(result("get_zevirodev_graph", {{"thread_id", c.thread}})["nodes"], "node_type"),
        c.graph)
        << c.thread;
    EXPECT_EQ(
        labels(result("list_zevirodev_events", {{"thread_id", c.thread}})["events"], "event_type"),
        c.events)
        << c.thread;
  }
}

TEST_F(DocumentedEngineC, AChangeSetDiffHasNoHunkHeaderAndNamesTheAbsolutePath) {
  start();
  const std::string run = agent_run(thread(objective()));
  const std::string ws = dir_.path().string();
  // `ws` starts with a slash, so the header reads `a//` before the rest of the path. The path is
  // used as it was sent, which keeps the `./` of the patch case.
  const auto headers = [&](const std::string& path) {
    return "--- a/" + ws + "/" + path + "\n+++ b/" + ws + "/" + path + "\n";
  };
  struct Case {
    std::string method;
    Json params;
    std::string operation;
    Json diff;
  };
  const std::vector<Case> cases = {
      {"fs_write",
       {{"path", "p.txt"}, {"content", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"}},
       "create",
       nullptr},
      {"fs_write",
       {{"path", "p.txt"}, {"content", "X\n2\n3\n4\n5\n6\n7\n8\n9\nY\n"}},
       "modify",
       headers("p.txt") + "-1\n+X\n 2\n 3\n 4\n\n 7\n 8\n 9\n-10\n+Y\n"},
      {"fs_apply_patch",
       {{"path", "./p.txt"}, {"patch", "+Z"}},
       "modify",
       headers("./p.txt") + " 8\n 9\n Y\n+Z\n"},
      {"fs_delete", {{"path", "p.txt"}}, "delete", nullptr},
  };
  for (const Case& c : cases) {
    Json params = c.params;
    params["context"] = ctx(run);
    const std::string change = result(c.method, params)["change_id"];
    // Relies on the graph giving the newest node first, so a limit of 1 returns the window of the
    // call just made. The comparison with `change_id` below would fail for any other window.
    const Json node = result("get_zevirodev_graph", {{"limit", 1}})["nodes"][0];
    const Json window = result("get_mutation_window_details", {{"window_id", node["id"]}});
    // Must stop the test on failure, because the next line takes the first element.
    ASSERT_EQ(window["changesets"].size(), 1u) << c.method;
    const Json& set = window["changesets"][0];
    // Joined as plain text, not as a path, since the engine is expected to keep `./p.txt`
    // unnormalized.
    const std::string path = ws + "/" + c.params["path"].get<std::string>();
    EXPECT_EQ(set["id"], change);
    EXPECT_EQ(set["file_path"], path) << c.method;
    EXPECT_EQ(node["file_path"], path) << c.method;
    EXPECT_EQ(set["operation"], c.operation) << c.method;
    EXPECT_EQ(set["diff"], c.diff) << c.method;
  }
}

// ---- ingest_remote_execution_trace ----

TEST_F(DocumentedEngineC, IngestionCountsTwoWordsAsAddedAndRefusesNone) {
  start({"--remote"});
  struct Case {
    std::string operation;
    bool added;
  };
  // Only `added` and `Added` count as added; the match is by exact spelling. Any other word here,
  // even `deleted` or an empty one, counts as modified.
  const std::vector<Case> cases = {
      {"added", true},   {"Added", true},     {"ADDED", false},   {"add", false},
      {"create", false}, {"modified", false}, {"deleted", false}, {"", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own execution id, `word-1` to `word-8`, so that all of them can be
    // counted as separate pending ingestions afterwards.
    const Json answer = result("ingest_remote_execution_trace",
                               ingestion_c("word-" + std::to_string(++n), "t", "p", c.operation));
    EXPECT_EQ(answer["files_added"], c.added ? 1 : 0) << c.operation;
    EXPECT_EQ(answer["files_modified"], c.added ? 0 : 1) << c.operation;
    // Comes from the `deleted_files` list alone. The word `deleted` therefore gives one modified
    // and one deleted file, not two deleted.
    EXPECT_EQ(answer["files_deleted"], 1) << c.operation;
  }
  EXPECT_EQ(result("get_pending_ingestions").size(), cases.size());
  // Any string is taken, but a number is refused while the parameters are read. It is sent after
  // the count above so that the count covers the word cases only.
  EXPECT_EQ(error("ingest_remote_execution_trace", ingestion_c("word-number", "t", "p", 1)),
            (Json{{"code", -32700},
                  {"message", "JSON error: invalid type: integer `1`, expected a string"}}));
}

// ---- The `jsonrpc` member ----

TEST_F(DocumentedEngineC, AMissingOrNonStringVersionIsAParseErrorWithoutId) {
  start();
  // Ends with two braces, one for `params` and one for the request. The opening brace comes from
  // each case, which also brings the comma if it has a member.
  const std::string rest = R"("id":5,"method":"fs_exists","params":{"path":"."}})";
  struct Case {
    std::string version;  // the members before `rest`
    int code;
    Json id;
    std::string message_start;
  };
  // A version that is missing or not a string fails while the line is parsed, so the answer has a
  // null id although the line carries id 5. A string with the wrong value gets past the parser,
  // and the id comes back. The expected messages stop before the column number, which differs from
  // line to line.
  const std::vector<Case> cases = {
      {"{", -32700, nullptr, "Parse error: missing field `jsonrpc` at line 1 column "},
      {R"({"jsonrpc":2.0,)", -32700, nullptr,
       "Parse error: invalid type: floating point `2.0`, expected a string at line 1 column "},
      {R"({"jsonrpc":null,)", -32700, nullptr,
       "Parse error: invalid type: null, expected a string at line 1 column "},
      {R"({"jsonrpc":"1.0",)", -32600, 5, "Invalid Request: jsonrpc must be '2.0'"},
      {R"({"jsonrpc":"",)", -32600, 5, "Invalid Request: jsonrpc must be '2.0'"},
  };
  for (const Case& c : cases) {
    // Sent as raw text, because a request built as Json could not leave the version out or keep
    // `2.0` exactly as written.
    const Json answer = engine_->request_line(c.version + rest);
    EXPECT_EQ(answer["id"], c.id) << c.version;
    EXPECT_EQ(answer["error"]["code"], c.code) << c.version;
    EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with(c.message_start))
        << answer.dump();
  }
}

// ---- importUnifiedBundle ----

TEST_F(DocumentedEngineC, AFailedUnifiedImportKeepsItsFolderAndTheNarrativeRows) {
  start();
  const std::string narrative =
      narrative_text({{"snapshots", {narrative_snapshot_c("kept-row", std::string(40, '3'))}}});
  // The `git.bundle` entry is plain text, so the import fails at the git step, while the narrative
  // beside it is valid.
  const fs::path broken = unified_file({{.name = "git.bundle", .data = "no bundle\n"},
                                        {.name = "zevirodev.json", .data = narrative}});
  // The second attempt shows that each failure leaves a folder of its own, 1 and then 2, and that
  // the row already stored neither blocks the import nor appears twice.
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    const Json failed = error("importUnifiedBundle", {{"bundle_path", broken.string()}});
    EXPECT_EQ(failed["code"], -32600);
    EXPECT_TRUE(failed["message"].get<std::string>().starts_with(
        "Invalid operation: git bundle unbundle failed: "))
        << failed.dump();
    const std::vector<fs::path> folders = import_folders();
    ASSERT_EQ(folders.size(), attempt);
    for (const fs::path& folder : folders) {
      EXPECT_EQ(read_bytes(folder / "git.bundle"), "no bundle\n");
      EXPECT_EQ(read_bytes(folder / "zevirodev.json"), narrative);
    }
    // The query has no condition, so this also proves that the failed import left no other
    // snapshot row.
    EXPECT_EQ(q("SELECT id FROM snapshots"), "kept-row");
  }
  // A successful import removes its own folder only.
  const fs::path fine = unified_file({{.name = "zevirodev.json", .data = narrative_text({})}});
  result("importUnifiedBundle", {{"bundle_path", fine.string()}});
  // The two folders are those of the failed attempts; the successful import has cleared its own,
  // or there would be three.
  EXPECT_EQ(import_folders().size(), 2u);
}

// ---- The README's running notes ----

TEST(DocumentedRunningC, TheShellOptionGivesWayToTheShellOfTheEnvironment) {
  TempDir home;
  struct Case {
    std::optional<std::string> shell_variable;
    std::string option;
    std::string started;
  };
  // The option names a shell other than the expected one in each case, so it decides in none of
  // them. With no SHELL value, `/bin/bash` is started even though the option says `/bin/sh`.
  const std::vector<Case> cases = {
      {"/bin/bash", "/bin/sh", "/bin/bash"},
      {"/bin/sh", "/bin/bash", "/bin/sh"},
      {std::nullopt, "/bin/sh", "/bin/bash"},
  };
  for (const Case& c : cases) {
    // A new workspace and engine for each case keep earlier sessions out of the list, so exactly
    // one is expected.
    TempDir ws;
    EngineOptions options = EngineProcess::in_workspace(
        ws.path(), {"--workspace", ws.path().string(), "--shell", c.option});
    options.env = {{"HOME", home.path().string()}, {"SHELL", c.shell_variable}};
    EngineProcess engine(std::move(options));
    const Json started = expect_result(
        engine, "execute_command",
        {{"command", "exit 0"}, {"is_mutating", false}, {"context", {{"agent_run_id", "r"}}}});
    const Json sessions = expect_result(engine, "list_sessions")["sessions"];
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["shell"], c.started) << c.option;
    // Closes the session before the engine goes out of scope at the end of the loop body.
    expect_result(engine, "pty_close", {{"session_id", started["session_id"]}});
  }
}

TEST(DocumentedRunningC, RelativePathsComeFromTheWorkspaceOrTheEnginesDirectory) {
  TempDir root;
  // The workspace lies below the folder the engine runs in, so a relative path leads to a
  // different place depending on which of the two it is resolved against.
  const fs::path engine_dir = root.path() / "engine-dir";
  const fs::path ws = engine_dir / "ws";
  fs::create_directories(ws);
  // The two options resolve differently: `ws` against the engine's directory, `data` against the
  // workspace, which puts the database in `engine-dir/ws/data`.
  EngineOptions options =
      EngineProcess::in_workspace(engine_dir, {"--workspace", "ws", "--data-dir", "data"});
  EngineProcess engine(std::move(options));
  const auto result = [&](const std::string& method, const Json& params) {
    return expect_result(engine, method, params);
  };
  // Besides making the objective, this first answered request ensures that the engine is up before
  // the files on disk are checked.
  const std::string o = result("create_objective", {{"description", "d"}})["id"];
  EXPECT_TRUE(fs::exists(ws / "data" / "zevirodev.db"));
  EXPECT_FALSE(fs::exists(ws / ".ostrel"));
  const std::string t = result("create_thread", {{"objective_id", o}, {"name", "t"}})["id"];
  const std::string run = result("create_agent_run", {{"thread_id", t}, {"agent_name", "a"}})["id"];
  result("fs_write", {{"path", "f.txt"}, {"content", "f"}, {"context", {{"agent_run_id", run}}}});
  EXPECT_EQ(read_bytes(ws / "f.txt"), "f");
  const std::string s = result("createSnapshot", {{"agent_run_id", run}})["snapshot_id"];

  // Each exported file, copied below the engine's directory and below the workspace.
  const auto place = [&](const std::string& exported, const std::string& name) {
    // The subfolders have different names on purpose. `in/s.bundle` exists only below the engine's
    // directory and `only-here/s.bundle` only below the workspace, so whether a path is found
    // tells which base was used.
    for (const fs::path& base : {engine_dir / "in", ws / "only-here"}) {
      fs::create_directories(base);
      fs::copy_file(exported, base / name);
    }
  };
  place(result("exportSnapshotBundle", {{"snapshot_id", s}})["bundle_path"], "s.bundle");
  place(result("exportUnifiedBundle", {{"snapshot_id", s}})["bundle_path"], "s.tar.gz");
  place(result("createSnapshotArchive", {{"snapshot_id", s}})["archive_path"], "archive.tar.gz");

  struct Case {
    std::string method;
    std::string member;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"addSnapshotBundle", "bundle_path", "s.bundle"},
      {"importUnifiedBundle", "bundle_path", "s.tar.gz"},
      {"importSnapshotArchive", "archive_path", "archive.tar.gz"},
  };
  // `thread_id` is sent to all three methods, though only the archive import is given one
  // elsewhere in these tests; the other two accept it as well.
  for (const Case& c : cases) {
    Json params = {{"thread_id", t}};
    params[c.member] = "in/" + c.name;
    EXPECT_TRUE(engine.request(c.method, params).contains("result")) << c.method;
    // The file does exist below the workspace, so this error proves that the workspace is not
    // tried as a second base. The message repeats the path as sent, not a resolved one.
    params[c.member] = "only-here/" + c.name;
    EXPECT_EQ(expect_error(engine, c.method, params),
              (Json{{"code", -32060}, {"message", "File not found: only-here/" + c.name}}))
        << c.method;
  }
}

}  // namespace
}  // namespace zv::e2e
