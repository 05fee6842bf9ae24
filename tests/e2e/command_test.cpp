// Commands in PTYs through the engine binary: real shells on real terminals, their output as
// execution.* notifications, the queue and the mutation window they leave, input, signals, close
// and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"
#include "support/empty_tree.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

using testing_support::kEmptyTree;

// Whether a process is gone, or only waits to be reaped by whoever adopted it.
bool gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // With no stat file to read, the process no longer exists.
  if (!std::getline(stat, line)) return true;
  // The second field is the program name in parentheses, which may itself contain spaces and
  // parentheses, so the search runs from the end. In "42 (a) b) Z 1" the last one closes the name,
  // and two characters further on stands the state, Z.
  auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || line.substr(close_paren + 2, 1) == "Z";
}

// Pids of live (non-zombie) processes whose command line is exactly `argv`.
std::vector<pid_t> live_processes_running(const std::vector<std::string>& argv) {
  std::string wanted;
  // The kernel ends every argument in cmdline with a NUL byte, so {"sleep", "311"} becomes 10
  // bytes: 5 + 1 + 3 + 1. It has to be the character '\0'; the literal "\0" would append nothing.
  for (const auto& a : argv) wanted += a + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes; this also keeps std::stoi below from
    // meeting a name it cannot convert.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read. The text is then empty and matches no
    // wanted command line.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    pid_t pid = std::stoi(name);
    if (s.str() == wanted && !gone_or_zombie(pid)) found.push_back(pid);
  }
  return found;
}

// Polls `done` with a generous limit; false only when it never held.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look, as the condition may have come true during the final sleep.
  return done();
}

// Gives each test its own engine process over its own temporary workspace. Requests go through
// call, notifications pile up in the engine object, where the helpers search them by method and
// session, and q looks straight into the engine's database file. SetUp starts an engine with
// default options; a test that wants others has to end that one before calling start again.
class CommandEngine : public ::testing::Test {
 protected:
  void SetUp() override { start({}, {}); }

  // The shell is bash; HOME points nowhere so the user's start-up files stay out of it. The engine
  // runs in `engine_cwd`, by default the workspace.
  void start(std::vector<std::string> extra, EnvChanges env, fs::path engine_cwd = {}) {
    // try_emplace leaves a value alone that the caller has set, so these two are only defaults.
    env.try_emplace("SHELL", "/bin/bash");
    env.try_emplace("HOME", "/nonexistent-home");
    std::vector<std::string> args = {"--workspace", ws()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Only the directory the process runs in changes here; the --workspace argument names dir_ in
    // either case.
    EngineOptions options =
        EngineProcess::in_workspace(engine_cwd.empty() ? dir_.path() : engine_cwd, args);
    options.env = std::move(env);
    engine_ = std::make_unique<EngineProcess>(std::move(options));
    // An answered request shows that the engine is up before a test touches its database directly.
    ASSERT_TRUE(call("get_queue_status", nullptr).contains("result"));
  }

  std::string ws() const { return dir_.path().string(); }
  fs::path db() const { return dir_.path() / ".ostrel" / "zevirodev.db"; }
  std::string q(const std::string& sql) { return sqlite(db(), sql); }

  // A mutating command records a window that belongs to its run, and with foreign keys on that run
  // needs a row. Tests call this before they start such a command as R.
  void make_agent_run(const std::string& id) { q(agent_run_sql(id)); }

  Json call(std::string_view method, const Json& params) {
    return engine_->request(method, params);
  }

  // execute_command with the given extra params (non-mutating unless they say otherwise).
  Json execute(const std::string& command, Json extra = Json::object()) {
    // As a non-mutating command opens no window, run R needs no row in the database here.
    Json params = {
        {"command", command}, {"is_mutating", false}, {"context", {{"agent_run_id", "R"}}}};
    // Extra params replace the defaults of the same name, and an explicit null is sent as null
    // instead of being dropped.
    for (auto& [k, v] : extra.items()) params[k] = v;
    return call("execute_command", params);
  }

  // Runs a command and returns its session id (fails the test when it does not start).
  std::string run(const std::string& command, Json extra = Json::object()) {
    Json response = execute(command, std::move(extra));
    EXPECT_TRUE(response.contains("result")) << response.dump();
    if (!response.contains("result")) return "";
    return response["result"]["session_id"].get<std::string>();
  }

  static bool for_session(const Json& n, const std::string& method, const std::string& sid) {
    // The method is compared first, so session_id is looked up only in notifications of the wanted
    // kind.
    return n["method"] == method && n["params"]["session_id"] == sid;
  }

  // Returns the params of the exit notification, or nullopt when none arrives in time.
  std::optional<Json> wait_exit_of(const std::string& sid) {
    auto n = engine_->wait_notification(
        [&](const Json& n) { return for_session(n, "execution.exit", sid); });
    if (!n) return std::nullopt;
    return (*n)["params"];
  }

  bool wait_output(const std::string& sid, const std::string& needle) {
    return engine_
        ->wait_notification(
            [&](const Json&) { return output_of(sid).find(needle) != std::string::npos; })
        .has_value();
  }

  std::string output_of(const std::string& sid) {
    std::string out;
    for (const auto& n : engine_->notifications()) {
      if (for_session(n, "execution.pty_data", sid)) out += n["params"]["data"].get<std::string>();
    }
    return out;
  }

  int count_of(const std::string& method, const std::string& sid) {
    int count = 0;
    for (const auto& n : engine_->notifications()) count += for_session(n, method, sid);
    return count;
  }

  TempDir dir_;
  // Declared after dir_ and therefore destroyed before it, so the engine object goes first and its
  // workspace last.
  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(CommandEngine, FreshQueueStatusIsEmptyAndReportsTheConfiguredHoldTime) {
  EXPECT_EQ(engine_->request_line(R"({"jsonrpc":"2.0","method":"get_queue_status","id":1})"),
            Json::parse(R"({"jsonrpc":"2.0","result":{"mutation_slot":{"holder":null,)"
                        R"("is_held":false,"is_timed_out":false,"max_hold_ms":5000},)"
                        R"("pending":0,"running":0,"running_tasks":[]},"id":1})"));
  // Any params value is ignored.
  for (const Json& params : {Json("x"), Json::array({1}), Json{{"a", 1}}}) {
    EXPECT_EQ(call("get_queue_status", params)["result"]["pending"], 0);
  }
  // start builds the new process before it lets go of the old one, so without this the two would
  // run on the same workspace at once.
  engine_->close_stdin();
  ASSERT_TRUE(engine_->wait_exit().ok());
  start({"--max-slot-ms", "250"}, {});
  EXPECT_EQ(call("get_queue_status", nullptr)["result"]["mutation_slot"]["max_hold_ms"], 250);
}

TEST_F(CommandEngine, MutatingCommandStreamsOutputAndLeavesAnOpenWindowAndATask) {
  make_agent_run("R");
  // is_mutating is left out, and the before tree and the window checked below show that a command
  // counts as mutating by default.
  Json response = call("execute_command",
                       {{"command", "echo hi; exit 5"}, {"context", {{"agent_run_id", "R"}}}});
  ASSERT_TRUE(response.contains("result")) << response.dump();
  const Json& result = response["result"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  // The comparison covers the complete set of keys, so an added field fails here as well as a lost
  // one.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"execution_id", "pid", "session_id", "snapshot_before"}));
  EXPECT_EQ(result["snapshot_before"], kEmptyTree);
  const std::string sid = result["session_id"];
  const std::string eid = result["execution_id"];
  EXPECT_TRUE(full_match(sid, kUuid));
  EXPECT_TRUE(full_match(eid, kUuid));
  EXPECT_NE(sid, eid);

  auto exit = wait_exit_of(sid);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, Json::parse(R"({"exit_code":5,"session_id":")" + sid + R"(","signal":null})"));
  // The terminal turns the newline into \r\n. Searching for "hi\r\n" also tells the output from
  // the echoed command line, where a semicolon follows hi.
  EXPECT_NE(output_of(sid).find("hi\r\n"), std::string::npos);

  // One more round trip, so that anything sent after the exit has arrived too.
  Json status = call("get_queue_status", nullptr)["result"];
  // The command has ended, but its task stays in the queue until cancel_task removes it further
  // down.
  EXPECT_EQ(status["pending"], 1);
  EXPECT_EQ(count_of("execution.started", sid), 1);
  EXPECT_EQ(count_of("execution.exit", sid), 1);
  bool after_exit = false;
  // Goes through the notifications in order of arrival: once the exit of this session has been
  // seen, no more of its output may follow.
  for (const auto& n : engine_->notifications()) {
    if (for_session(n, "execution.exit", sid)) after_exit = true;
    if (after_exit) {
      EXPECT_FALSE(for_session(n, "execution.pty_data", sid)) << n.dump();
    }
    if (for_session(n, "execution.started", sid)) {
      EXPECT_EQ(n["params"]["pid"], result["pid"]);
    }
  }

  // The third and fourth columns are 1 because both values are still NULL: the exit of the command
  // does not close its window.
  EXPECT_EQ(q("SELECT execution_id, snapshot_before, snapshot_after IS NULL, ended_at IS NULL, "
              "confidence, agent_run_id FROM mutation_windows"),
            eid + "|" + kEmptyTree + "|1|1|high|R");
  EXPECT_EQ(q("SELECT count(*) FROM snapshots"), "0");

  EXPECT_EQ(call("cancel_task", {{"task_id", eid}})["result"],
            Json({{"success", true}, {"task_id", eid}}));
  // The same id again, this time as a positional array. The call is accepted but reports false,
  // since the task is already gone.
  EXPECT_EQ(call("cancel_task", Json::array({eid}))["result"]["success"], false);
  EXPECT_EQ(call("get_queue_status", nullptr)["result"]["pending"], 0);
}

TEST_F(CommandEngine, NonMutatingCommandTakesNoSnapshotAndOpensNoWindow) {
  Json response = execute("exit 0");
  ASSERT_TRUE(response.contains("result")) << response.dump();
  EXPECT_TRUE(response["result"]["snapshot_before"].is_null());
  ASSERT_TRUE(wait_exit_of(response["result"]["session_id"]).has_value());
  EXPECT_EQ(q("SELECT count(*) FROM mutation_windows"), "0");
}

TEST_F(CommandEngine, WindowFailureFreesTheSlotAndStartsNothing) {
  // With foreign keys on, an unknown agent run cannot own a window.
  Json response = call("execute_command",
                       {{"command", "echo never"}, {"context", {{"agent_run_id", "unknown"}}}});
  ASSERT_TRUE(response.contains("error")) << response.dump();
  EXPECT_EQ(response["error"]["code"], -32002);
  EXPECT_NE(response["error"]["message"].get<std::string>().find(
                "Execute returned results - did you mean to call query?"),
            std::string::npos);
  // The refused window must leave nothing behind: no task, a free slot for the next command, and
  // no session.
  Json status = call("get_queue_status", nullptr)["result"];
  EXPECT_EQ(status["pending"], 0);
  EXPECT_EQ(status["mutation_slot"]["is_held"], false);
  EXPECT_EQ(call("list_sessions", nullptr)["result"]["count"], 0);
}

TEST_F(CommandEngine, ParamsThatDoNotReadAreJsonErrors) {
  const Json ctx = {{"agent_run_id", "R"}};
  // The first case shows that an explicit null is not the same as leaving is_mutating out. The
  // sizes are too large, negative and fractional: 70000 is more than the 65535 a terminal size
  // field holds. Then context is missing, both as a key and as the seventh array position, and
  // null stands in the sixth position, is_mutating.
  const std::vector<Json> bad = {
      {{"command", "x"}, {"is_mutating", nullptr}, {"context", ctx}},
      {{"command", "x"}, {"cols", 70000}, {"rows", 30}, {"context", ctx}},
      {{"command", "x"}, {"cols", -1}, {"rows", 30}, {"context", ctx}},
      {{"command", "x"}, {"cols", 80.5}, {"rows", 30}, {"context", ctx}},
      {{"command", "x"}},
      Json::array({"x", nullptr, nullptr, nullptr, nullptr, false}),
      Json::array({"x", nullptr, nullptr, nullptr, nullptr, nullptr, ctx}),
      nullptr,
  };
  for (const Json& params : bad) {
    Json response = call("execute_command", params);
    ASSERT_TRUE(response.contains("error")) << params.dump();
    EXPECT_EQ(response["error"]["code"], -32700) << params.dump();
  }
  EXPECT_EQ(call("list_sessions", nullptr)["result"]["count"], 0);
  EXPECT_EQ(call("get_queue_status", nullptr)["result"]["pending"], 0);

  Json missing = call("cancel_task", Json::object());
  EXPECT_EQ(missing["error"]["message"], "JSON error: missing field `task_id`");
  EXPECT_EQ(call("force_release_window", nullptr)["error"]["message"],
            "JSON error: invalid type: null, expected struct Params");
  // Releasing when nothing is held is still a success; was_held tells the difference.
  EXPECT_EQ(call("force_release_window", Json::object())["result"],
            Json({{"previous_holder", nullptr}, {"success", true}, {"was_held", false}}));

  // The seven positions of the array form, nulls meaning absent.
  Json array_form = call("execute_command",
                         Json::array({"exit 0", nullptr, nullptr, nullptr, nullptr, false, ctx}));
  ASSERT_TRUE(array_form.contains("result")) << array_form.dump();
  EXPECT_TRUE(wait_exit_of(array_form["result"]["session_id"]).has_value());
}

TEST_F(CommandEngine, ShellSeesItsTermClientEnvironmentAndSize) {
  struct Case {
    Json extra;
    std::string expected;
  };
  // The client may add ZV but not replace TERM. stty prints rows before columns, so cols 120 with
  // rows 40 reads "40 120". A size counts only when both values are given: with one absent or
  // null, the default of 30 rows and 80 columns applies.
  const std::vector<Case> cases = {
      {{{"env", {{"TERM", "vt100"}, {"ZV", "1"}}}}, "T=xterm-256color Z=1"},
      {Json::object(), "SIZE=30 80"},
      {{{"cols", 120}, {"rows", 40}}, "SIZE=40 120"},
      {{{"cols", 120}}, "SIZE=30 80"},
      {{{"cols", nullptr}, {"rows", 40}, {"cwd", nullptr}, {"env", nullptr}}, "SIZE=30 80"},
  };
  for (const auto& c : cases) {
    // The terminal echoes this line with $TERM and $(stty size) unexpanded, so the expected values
    // can only come from the output.
    std::string sid = run("echo \"T=$TERM Z=$ZV\"; echo \"SIZE=$(stty size)\"; exit 0", c.extra);
    ASSERT_TRUE(wait_exit_of(sid).has_value()) << c.extra.dump();
    EXPECT_NE(output_of(sid).find(c.expected), std::string::npos) << c.extra.dump() << "\n"
                                                                  << output_of(sid);
  }
}

TEST_F(CommandEngine, WorkingDirectoryDefaultsToTheWorkspace) {
  fs::create_directory(dir_.path() / "sub");
  struct Case {
    Json extra;
    std::string expected;
  };
  // pwd -P resolves symbolic links, so the expected paths are canonical too. The closing "=" makes
  // the match exact: without it the workspace path would also match inside the path of its sub
  // directory.
  const std::vector<Case> cases = {
      {Json::object(), "D=" + fs::canonical(dir_.path()).string() + "="},
      {{{"cwd", (dir_.path() / "sub").string()}},
       "D=" + fs::canonical(dir_.path() / "sub").string() + "="},
  };
  for (const auto& c : cases) {
    std::string sid = run("echo \"D=$(pwd -P)=\"; exit 0", c.extra);
    ASSERT_TRUE(wait_exit_of(sid).has_value());
    EXPECT_NE(output_of(sid).find(c.expected), std::string::npos) << output_of(sid);
  }
}

// The engine runs outside its workspace, so a relative cwd is taken from the engine's own
// directory: one that exists only in the workspace, like any cwd that is not a directory, runs
// nothing anywhere and leaves no before tree, window, task, session or notification.
TEST_F(CommandEngine, CwdThatIsNoDirectoryIsRefusedBeforeAnythingIsMade) {
  // "sub" exists in both directories and "only-in-workspace" in one, so the results show which
  // directory a relative cwd starts from.
  TempDir elsewhere;
  fs::create_directory(elsewhere.path() / "sub");
  fs::create_directory(dir_.path() / "sub");
  fs::create_directory(dir_.path() / "only-in-workspace");
  const fs::path file = dir_.write_file("notes.txt", "a file, so a before tree has a blob\n");
  elsewhere.write_file("plain", "x\n");
  engine_->close_stdin();
  ASSERT_TRUE(engine_->wait_exit().ok());
  start({}, {}, elsewhere.path());
  make_agent_run("R");
  const fs::path shadow = dir_.path() / ".ostrel" / "shadow";
  // Lists the ids of all objects in the shadow store, whether anything refers to them or not, so
  // even a tree written and then abandoned would show.
  auto objects = [&] {
    return git(shadow, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"});
  };
  const std::string objects_before = objects();

  const std::vector<std::string> refused = {
      "only-in-workspace",              // relative, missing from the engine's directory
      (dir_.path() / "gone").string(),  // absolute, missing
      file.string(),                    // absolute, a regular file
      "plain",                          // relative, a regular file
      "",
  };
  for (const std::string& cwd : refused) {
    // Both kinds are tried, because only a mutating command would go on to take a before tree and
    // open a window.
    for (const bool is_mutating : {true, false}) {
      Json error = expect_error(*engine_, "execute_command",
                                {{"command", "touch ran-here"},
                                 {"cwd", cwd},
                                 {"is_mutating", is_mutating},
                                 {"context", {{"agent_run_id", "R"}}}});
      EXPECT_EQ(error,
                Json({{"code", -32042},
                      {"message", "Execution error: cwd is not an existing directory: " + cwd}}))
          << "cwd '" << cwd << "'";
    }
  }
  Json status = call("get_queue_status", nullptr)["result"];
  EXPECT_EQ(status["pending"], 0);
  EXPECT_EQ(status["mutation_slot"]["is_held"], false);
  EXPECT_EQ(call("list_sessions", nullptr)["result"]["count"], 0);
  EXPECT_EQ(q("SELECT count(*) FROM mutation_windows"), "0");
  EXPECT_EQ(objects(), objects_before);
  // This has to come before the successful runs below, which send notifications of their own.
  EXPECT_TRUE(engine_->notifications().empty());

  // A cwd that exists runs there, taken from the engine's directory; no cwd runs in the workspace.
  struct Case {
    Json extra;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {{{"cwd", "sub"}}, elsewhere.path() / "sub"},
      {Json::object(), dir_.path()},
  };
  for (const auto& c : cases) {
    std::string sid = run("echo \"D=$(pwd -P)=\"; exit 0", c.extra);
    ASSERT_TRUE(wait_exit_of(sid).has_value());
    EXPECT_NE(output_of(sid).find("D=" + fs::canonical(c.expected).string() + "="),
              std::string::npos)
        << c.extra.dump() << "\n"
        << output_of(sid);
  }
  // The refused command was "touch ran-here", so the file would betray a run in either directory.
  for (const auto* root : {&dir_, &elsewhere}) {
    EXPECT_FALSE(fs::exists(root->path() / "ran-here"));
  }
}

TEST_F(CommandEngine, InputReachesTheCommand) {
  std::string sid = run("read x; echo got=$x; exit 4");
  EXPECT_EQ(call("pty_write", {{"session_id", sid}, {"data", "hi\n"}})["result"],
            Json({{"success", true}}));
  auto exit = wait_exit_of(sid);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ((*exit)["exit_code"], 4);
  // The echoed command line contains "got=$x", so "got=hi" shows that read received the input.
  EXPECT_NE(output_of(sid).find("got=hi"), std::string::npos);
}

// A request line that is not UTF-8 is answered with a parse error; the engine reads on and a
// command started before it keeps its terminal.
TEST_F(CommandEngine, ALineThatIsNotUtf8LeavesARunningCommandRunning) {
  std::string sid = run("read x; echo got=$x; exit 4");
  EXPECT_TRUE(call("get_queue_status", nullptr).contains("result"));
  // The raw byte 0xff is the 28th byte of the line: {"jsonrpc":"2.0", takes 17, "method": 9 more,
  // and the opening quote is the 27th. The reply has a null id, although the line carries 5.
  const Json bad = engine_->request_line("{\"jsonrpc\":\"2.0\",\"method\":\"\xff\",\"id\":5}");
  EXPECT_EQ(bad, Json::parse(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":)"
                             R"("Parse error: not valid UTF-8 at line 1 column 28"},"id":null})"));
  const Json good = call("pty_write", {{"session_id", sid}, {"data", "hi\n"}});
  EXPECT_EQ(good["result"], Json({{"success", true}})) << good.dump();
  auto exit = wait_exit_of(sid);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ((*exit)["exit_code"], 4);
  EXPECT_NE(output_of(sid).find("got=hi"), std::string::npos);
}

TEST_F(CommandEngine, ControlSignalsInterruptAndTheShellKeepsTakingInput) {
  std::string sid = run("sleep 30; exit 7");
  ASSERT_TRUE(wait_output(sid, "sleep 30; exit 7"));
  // The echo seen above shows only that the text reached the terminal, not that sleep is already
  // running, so the signal waits a moment longer.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(call("pty_signal", {{"session_id", sid}, {"signal", "Ctrl-C"}})["result"],
            Json({{"signal", "Ctrl-C"}, {"success", true}}));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(call("pty_write", {{"session_id", sid}, {"data", "exit 9\n"}}).contains("result"));
  auto exit = wait_exit_of(sid);
  ASSERT_TRUE(exit.has_value());
  // Exit code 9 shows that the interrupt dropped the rest of the line, "exit 7", and that the
  // shell went on to read the next command.
  EXPECT_EQ((*exit)["exit_code"], 9);

  // An unknown word fails before the session is looked at.
  for (const std::string& session : {sid, std::string("no-such-session")}) {
    Json unknown = call("pty_signal", {{"session_id", session}, {"signal", "sigterm"}});
    EXPECT_EQ(unknown["error"],
              Json({{"code", -32600}, {"message", "Invalid operation: Unknown signal: sigterm"}}));
  }
}

TEST_F(CommandEngine, EndedSessionIsListedUntilClosedAndTakesNoInput) {
  std::string sid = run("exit 0");
  ASSERT_TRUE(wait_exit_of(sid).has_value());
  EXPECT_EQ(call("pty_write", {{"session_id", sid}, {"data", "x"}})["error"],
            Json({{"code", -32040}, {"message", "PTY error: PTY not started"}}));
  // A known signal word gets past the word check and fails on the ended session instead, with the
  // same code as the write above.
  EXPECT_EQ(call("pty_signal", {{"session_id", sid}, {"signal", "eof"}})["error"]["code"], -32040);
  Json listed = call("list_sessions", "ignored")["result"];
  ASSERT_EQ(listed["count"], 1);
  const Json& session = listed["sessions"][0];
  EXPECT_EQ(session["id"], sid);
  EXPECT_EQ(session["shell"], "/bin/bash");
  EXPECT_EQ(session["cols"], 80);
  EXPECT_EQ(session["rows"], 30);
  EXPECT_TRUE(session["pid"].is_number_unsigned());
  EXPECT_EQ(session["cwd"], ws());

  EXPECT_EQ(call("pty_close", {{"session_id", sid}})["result"], Json({{"success", true}}));
  EXPECT_EQ(call("list_sessions", nullptr)["result"],
            Json({{"count", 0}, {"sessions", Json::array()}}));
  // Before the close an ended session answered that its PTY is not started; afterwards its id is
  // unknown, with another code.
  EXPECT_EQ(call("pty_resize", {{"session_id", sid}, {"cols", 10}, {"rows", 10}})["error"],
            Json({{"code", -32041}, {"message", "Session not found: " + sid}}));
}

TEST_F(CommandEngine, ResizeIsSeenByTheShell) {
  // Without an exit in the command the shell stays open after it and takes the line written below.
  std::string sid = run("echo ready");
  ASSERT_TRUE(wait_output(sid, "ready\r\n"));
  EXPECT_EQ(call("pty_resize", {{"session_id", sid}, {"cols", 100}, {"rows", 20}})["result"],
            Json({{"cols", 100}, {"rows", 20}, {"success", true}}));
  call("pty_write", {{"session_id", sid}, {"data", "echo \"SIZE=$(stty size)\"; exit 0\n"}});
  ASSERT_TRUE(wait_exit_of(sid).has_value());
  // The shell reports rows first, so 100 columns by 20 rows reads "20 100".
  EXPECT_NE(output_of(sid).find("SIZE=20 100"), std::string::npos);
}

TEST_F(CommandEngine, ExitCodesAreNotLost) {
  // Such a shell ends almost as soon as it starts, and repeating it gives a race between start and
  // exit more chances to show.
  for (int i = 0; i < 20; ++i) {
    std::string sid = run("exit 3");
    auto exit = wait_exit_of(sid);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ((*exit)["exit_code"], 3) << "run " << i;
  }
  // $$ is the shell itself. A shell killed by a signal is reported with exit code 1 and no signal
  // name, not with 128 + 9 = 137.
  std::string killed = run("kill -KILL $$");
  auto exit = wait_exit_of(killed);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ((*exit)["exit_code"], 1);
  EXPECT_TRUE((*exit)["signal"].is_null());
}

TEST_F(CommandEngine, CharacterSplitAcrossWritesArrivesWhole) {
  // The four bytes F0 9F 98 80 form one UTF-8 character, and the pause splits them three to one.
  // The engine has to hold the first three back until the last arrives; decoding them early would
  // give EF BF BD, the replacement character, which must not appear.
  std::string sid = run("printf '\\360\\237\\230'; sleep 0.3; printf '\\200\\n'; exit 0");
  ASSERT_TRUE(wait_exit_of(sid).has_value());
  EXPECT_NE(output_of(sid).find("\xF0\x9F\x98\x80"), std::string::npos);
  EXPECT_EQ(output_of(sid).find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(CommandEngine, ClosingARunningSessionHangsUpItsShell) {
  Json response = execute("sleep 311");
  ASSERT_TRUE(response.contains("result"));
  const std::string sid = response["result"]["session_id"];
  const pid_t pid = response["result"]["pid"].get<pid_t>();
  ASSERT_TRUE(wait_output(sid, "sleep 311"));
  // The sleep has to be seen running first, or the check at the end that it is gone would pass
  // without proving anything.
  ASSERT_TRUE(eventually([&] { return !live_processes_running({"sleep", "311"}).empty(); }));
  EXPECT_EQ(call("pty_close", {{"session_id", sid}})["result"], Json({{"success", true}}));
  auto exit = wait_exit_of(sid);
  ASSERT_TRUE(exit.has_value());
  // A session ended by pty_close reports a null exit code, unlike the shell that killed itself,
  // which reports 1.
  EXPECT_TRUE((*exit)["exit_code"].is_null());
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(pid); }));
  EXPECT_TRUE(eventually([&] { return live_processes_running({"sleep", "311"}).empty(); }));
}

TEST_F(CommandEngine, ShellStartsWithDefaultSignalDispositions) {
  std::string sid = run("yes | head -c 1 >/dev/null; echo \"RC=${PIPESTATUS[0]}\"; exit 0");
  ASSERT_TRUE(wait_exit_of(sid).has_value());
  // yes must die of SIGPIPE once head has gone, which bash reports as 128 + 13 = 141. If the shell
  // had inherited SIGPIPE as ignored, yes would see a write error instead and end with another
  // status.
  EXPECT_NE(output_of(sid).find("RC=141"), std::string::npos) << output_of(sid);
}

TEST(CommandEngineSpawn, MissingShellFailsWithoutLeavingAnything) {
  TempDir dir;
  EngineOptions options = EngineProcess::in_workspace(dir.path(), {});
  // The fixture would have started an engine with /bin/bash, so this test builds its own with a
  // shell that does not exist.
  options.env = {{"SHELL", "/nonexistent"}};
  EngineProcess engine(std::move(options));
  Json response = engine.request(
      "execute_command",
      {{"command", "echo x"}, {"is_mutating", false}, {"context", {{"agent_run_id", "R"}}}});
  ASSERT_TRUE(response.contains("error")) << response.dump();
  EXPECT_EQ(response["error"]["code"], -32040);
  // rfind with position 0 returns 0 only if the message starts with this text; what follows the
  // parenthesis is left open.
  EXPECT_EQ(response["error"]["message"].get<std::string>().rfind(
                "PTY error: Unable to spawn /nonexistent because it doesn't exist on the "
                "filesystem or is not executable (",
                0),
            0u);
  EXPECT_EQ(engine.request("list_sessions")["result"]["count"], 0);
  EXPECT_EQ(engine.request("get_queue_status")["result"]["pending"], 0);
  EXPECT_TRUE(engine.notifications().empty());
  engine.close_stdin();
  EXPECT_TRUE(engine.wait_exit().ok());
}

// The end of input ends the engine with status 0 while shells still run (one flooding its
// terminal, two waiting), and none of them outlives it.
TEST_F(CommandEngine, EndOfInputEndsTheEngineAndItsShells) {
  std::vector<pid_t> shells;
  for (const std::string command : {"sleep 313", "sleep 313", "yes"}) {
    Json response = execute(command);
    ASSERT_TRUE(response.contains("result"));
    shells.push_back(response["result"]["pid"].get<pid_t>());
  }
  // All the commands must be running before the input ends, or the test would not cover shells
  // that are still busy.
  ASSERT_TRUE(eventually([&] { return live_processes_running({"sleep", "313"}).size() == 2; }));
  ASSERT_TRUE(eventually([&] { return !live_processes_running({"yes"}).empty(); }));
  engine_->close_stdin();
  EXPECT_TRUE(engine_->wait_exit().ok());
  for (pid_t pid : shells) EXPECT_TRUE(eventually([&] { return gone_or_zombie(pid); })) << pid;
  // The sleeps are children of the shells and are checked apart from them, as a child could
  // outlive its shell.
  EXPECT_TRUE(eventually([&] { return live_processes_running({"sleep", "313"}).empty(); }));
}

}  // namespace
}  // namespace zv::e2e
