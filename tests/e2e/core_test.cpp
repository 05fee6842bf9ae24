// The engine binary end to end: exit statuses, standard streams, framing, logging and the data
// directory, driven over pipes with real files, git and sqlite3.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e/harness.hpp"

namespace zv::e2e {
namespace {

// Searched for as a substring, in stdout for --help and in stderr for a bad command line, so any
// text around the usage line may change freely.
const std::string kUsage = "Usage: ostrel-zevirodev [OPTIONS] --environment-id <ENVIRONMENT_ID>";
// A regular expression, not literal text: a UTC timestamp with exactly six fractional digits. It
// has to go through full_match, never a plain comparison.
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

bool is_empty_dir(const std::filesystem::path& dir) { return std::filesystem::is_empty(dir); }

TEST(EngineProcess, VersionAndHelpWriteToStdoutAndTouchNothing) {
  TempDir dir;
  for (const char* flag : {"-V", "--version"}) {
    auto run = run_engine({flag}, dir.path());
    EXPECT_TRUE(run.status.ok(0));
    EXPECT_EQ(run.out, "ostrel-narrative 0.1.0\n");
    EXPECT_EQ(run.err, "");
  }
  auto help = run_engine({"--help"}, dir.path());
  EXPECT_TRUE(help.status.ok(0));
  EXPECT_NE(help.out.find(kUsage), std::string::npos) << help.out;
  // Checked once after all three runs, so a file left behind by any of them fails here.
  EXPECT_TRUE(is_empty_dir(dir.path()));
}

TEST(EngineProcess, CommandLineErrorsExitTwoWithUsageOnStderrAndCreateNothing) {
  TempDir dir;
  // In order: nothing given at all; a column count one past the 16-bit maximum of 65535; every
  // option but the required --environment-id; a value attached to a flag that takes none; and an
  // option name standing where the environment id's value belongs.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--environment-id", "e", "--pty-cols", "65536"},
      {"--workspace", ".", "--data-dir", "d", "--remote"},
      {"--environment-id", "e", "--remote=false"},
      {"--environment-id", "--remote"},
  };
  for (const auto& args : cases) {
    auto run = run_engine(args, dir.path());
    EXPECT_TRUE(run.status.ok(2)) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("error: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(kUsage), std::string::npos) << run.err;
  }
  // This also covers the case that names a data directory: "d" must not be made when the command
  // line is refused.
  EXPECT_TRUE(is_empty_dir(dir.path()));
}

TEST(EngineProcess, EmptyInputStartsLogsAndStopsCleanly) {
  TempDir dir;
  // Zero columns is accepted at start-up, unlike the 65536 that the command-line test sees
  // refused.
  EngineOptions options = EngineProcess::in_workspace(dir.path(), {"--pty-cols", "0"});
  // Overwrites the argument by position, so this depends on the order in which in_workspace lays
  // out its arguments.
  options.args[1] = "env-a";
  // Reading /dev/null gives end of file at once, so the engine goes through its whole start and
  // stop without a request.
  options.stdin_file = "/dev/null";
  EngineProcess engine(std::move(options));
  EXPECT_TRUE(engine.wait_exit().ok(0));
  EXPECT_EQ(engine.stdout_text(), "");
  const std::string w = dir.path().string();
  const auto lines = split_lines(engine.stderr_text());
  ASSERT_EQ(lines.size(), 4u) << engine.stderr_text();
  EXPECT_TRUE(
      full_match(lines[0], kTime + "  INFO ostrel_zevirodev: Starting Ostrel Zevirodev Engine"))
      << lines[0];
  // Cuts off the timestamp and compares the rest exactly. If " INFO" were missing, find would
  // return npos and substr would throw, which also fails the test. The "/." at the end shows that
  // the workspace path is joined as given and not normalised.
  EXPECT_EQ(lines[1].substr(lines[1].find(" INFO")),
            " INFO ostrel_zevirodev: Workspace: \"" + w + "/.\"");
  EXPECT_EQ(lines[2].substr(lines[2].find(" INFO")),
            " INFO ostrel_zevirodev: Data dir: \"" + w + "/./.ostrel\"");
  // The readiness line carries no timestamp or level, unlike the three log lines before it.
  EXPECT_EQ(lines[3], "Ostrel Zevirodev Engine ready");

  const auto data = dir.path() / ".ostrel";
  EXPECT_TRUE(std::filesystem::is_directory(data / "archives"));
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "zevirodev.db"));
  EXPECT_EQ(git(data / "shadow", {"rev-parse", "--is-bare-repository"}), "true");
}

TEST(EngineProcess, AnswersRequestLinesExactly) {
  struct Case {
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"ping","id":7})"
       "\n",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"RPC error: -32601 - Method not found: ping"},"id":7})"
       "\n"},
      {R"({"jsonrpc":"1.0","method":"ping","id":"a"})"
       "\n",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: jsonrpc must be '2.0'"},"id":"a"})"
       "\n"},
      {R"({"jsonrpc":"2\u002e0","method":"","id":null})"
       "\n",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"RPC error: -32601 - Method not found: "},"id":null})"
       "\n"},
      {R"({"method":"ping"})"
       "\n",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: missing field `jsonrpc` at line 1 column 17"},"id":null})"
       "\n"},
      {"\n  \nhello\n",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"},"id":null})"
       "\n"},
      {R"({"jsonrpc":"2.0","method":"ping","id":{"b":1e2,"a":-1}})"
       "\n",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"RPC error: -32601 - Method not found: ping"},"id":{"a":-1,"b":100.0}})"
       "\n"},
      {R"(["2.0","ping",null,7])"
       "\r\n"
       R"({"jsonrpc":"2.0","method":"fs_read","params":null,"id":8})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"RPC error: -32601 - Method not found: ping"},"id":7})"
       "\n"
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"JSON error: invalid type: null, expected struct Params"},"id":8})"
       "\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto run = run_engine({"--environment-id", "e"}, dir.path(), c.input);
    EXPECT_TRUE(run.status.ok(0)) << run.err;
    // Compared as raw text, so key order, spacing and the final newline are part of what is
    // checked.
    EXPECT_EQ(run.out, c.output) << c.input;
  }
}

TEST(EngineProcess, ALineThatIsNotUtf8IsAnsweredAndTheNextIsRead) {
  TempDir dir;
  // 0xC3 opens a two-byte UTF-8 sequence, but the closing quote follows it, so the line is
  // invalid. Thirty bytes come before it, hence column 31 in the expected error. The id 7 on that
  // line is not recovered: the answer carries null.
  auto run = run_engine({"--environment-id", "e"}, dir.path(),
                        "{\"jsonrpc\":\"2.0\",\"method\":\"a\",\"id\":1}\n"
                        "{\"jsonrpc\":\"2.0\",\"method\":\"caf\xc3\",\"id\":7}\n"
                        "{\"jsonrpc\":\"2.0\",\"method\":\"b\",\"id\":2}\n");
  EXPECT_TRUE(run.status.ok(0));
  const auto lines = split_lines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(Json::parse(lines[1]),
            Json::parse(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":)"
                        R"("Parse error: not valid UTF-8 at line 1 column 31"},"id":null})"));
  EXPECT_EQ(Json::parse(lines[2])["id"], 2);
  EXPECT_NE(run.err.find("WARN"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("not valid UTF-8"), std::string::npos) << run.err;
}

TEST(EngineProcess, StartUpFailuresExitOneWithOneErrorLine) {
  TempDir dir;
  // A regular file used as a parent directory makes creating f/x fail with ENOTDIR, which is 20 on
  // Linux.
  dir.write_file("f", "not a directory");
  auto run = run_engine({"--environment-id", "e", "--data-dir", "f/x"}, dir.path(), "");
  EXPECT_TRUE(run.status.ok(1));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Io(Os { code: 20, message: \"Not a directory\" })\n");

  // A database path that cannot be opened: the readiness line never comes.
  TempDir other;
  // A directory sits where the database file belongs, so the data directory itself is usable and
  // the failure comes later. Log lines may therefore precede the error, and only the last line is
  // checked for it.
  std::filesystem::create_directories(other.path() / ".ostrel" / "zevirodev.db");
  auto db_run = run_engine({"--environment-id", "e"}, other.path(), "");
  EXPECT_TRUE(db_run.status.ok(1));
  EXPECT_EQ(db_run.out, "");
  const auto lines = split_lines(db_run.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("Error: ")) << db_run.err;
  EXPECT_EQ(db_run.err.find("Ostrel Zevirodev Engine ready"), std::string::npos);
}

TEST(EngineProcess, ClosedStdoutStillServesEveryRequestAndExitsZero) {
  TempDir dir;
  std::string input;
  for (int i = 0; i < 100; ++i) {
    input += R"({"jsonrpc":"2.0","method":"get_snapshot","params":{"id":"x"},"id":)" +
             std::to_string(i) + "}\n";
  }
  auto in = dir.write_file("in.txt", input);
  EngineOptions options = EngineProcess::in_workspace(dir.path());
  options.stdin_file = in;
  // With descriptor 1 free, the next file opened could receive that number, and answers meant for
  // stdout would then be written into it. The integrity check below would show such damage in the
  // database.
  options.close_stdout = true;
  EngineProcess engine(std::move(options));
  EXPECT_TRUE(engine.wait_exit().ok(0)) << engine.stderr_text();
  EXPECT_EQ(sqlite(dir.path() / ".ostrel" / "zevirodev.db", "PRAGMA integrity_check"), "ok");
  // Nothing of the protocol leaked into the engine's own files.
  EXPECT_EQ(engine.stderr_text().find("jsonrpc"), std::string::npos);
}

TEST(EngineProcess, LogFilterComesFromOstrelLogWhenValidElseFromLogLevel) {
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    std::size_t start_lines;
  };
  // The three start lines are the INFO messages for starting, workspace and data directory, so a
  // filter shows either all of them or none. An unknown level such as "verbose" does not stop the
  // engine but hides them, and a bare target name in OSTREL_LOG lets them through even though
  // --log-level says warn.
  const Case cases[] = {
      {{"--log-level", "debug"}, {{"OSTREL_LOG", std::nullopt}}, 3},
      {{"--log-level", "warn"}, {{"OSTREL_LOG", std::nullopt}}, 0},
      {{"--log-level", "verbose"}, {{"OSTREL_LOG", std::nullopt}}, 0},
      {{"--log-level", "ostrel_zevirodev=info"}, {{"OSTREL_LOG", std::nullopt}}, 3},
      {{"--log-level", "info"}, {{"OSTREL_LOG", "warn"}}, 0},
      {{"--log-level", "warn"}, {{"OSTREL_LOG", "ostrel_zevirodev"}}, 3},
      {{"--log-level", "info"}, {{"OSTREL_LOG", "x=loud"}}, 3},  // invalid: --log-level decides
      {{"--log-level", "info"}, {{"OSTREL_LOG", ""}}, 3},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"--environment-id", "e"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = run_engine(args, dir.path(), "", c.env);
    EXPECT_TRUE(run.status.ok(0));
    const auto lines = split_lines(run.err);
    // One is added for the readiness line, which is printed whatever the filter: "warn" gives 0 +
    // 1 = 1 line.
    ASSERT_EQ(lines.size(), c.start_lines + 1) << run.err;
    EXPECT_EQ(lines.back(), "Ostrel Zevirodev Engine ready");
  }
}

TEST(EngineProcess, ColoursLogLinesUnlessNoColorIsSet) {
  TempDir dir;
  // OSTREL_LOG is cleared so that an inherited filter cannot silence the log lines that carry the
  // colour codes.
  auto coloured = run_engine({"--environment-id", "e"}, dir.path(), "",
                             {{"NO_COLOR", std::nullopt}, {"OSTREL_LOG", std::nullopt}});
  EXPECT_NE(coloured.err.find('\x1b'), std::string::npos);
  auto empty_no_color = run_engine({"--environment-id", "e"}, dir.path(), "",
                                   {{"NO_COLOR", ""}, {"OSTREL_LOG", std::nullopt}});
  EXPECT_NE(empty_no_color.err.find('\x1b'), std::string::npos);
  auto plain = run_engine({"--environment-id", "e"}, dir.path(), "",
                          {{"NO_COLOR", "1"}, {"OSTREL_LOG", std::nullopt}});
  EXPECT_EQ(plain.err.find('\x1b'), std::string::npos);
}

TEST(EngineProcess, RelativeDataDirIsJoinedToTheWorkspace) {
  TempDir dir;
  auto run = run_engine({"--environment-id", "e", "--data-dir", "store", "--log-level", "info"},
                        dir.path(), "", {{"OSTREL_LOG", std::nullopt}});
  EXPECT_TRUE(run.status.ok(0)) << run.err;
  EXPECT_NE(run.err.find("Data dir: \"" + dir.path().string() + "/./store\""), std::string::npos)
      << run.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "store" / "shadow"));
  // The default directory must not appear beside the one that was asked for.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".ostrel"));
}

TEST(EngineProcess, AnswersOverAnInteractivePipeOneRequestAtATime) {
  TempDir dir;
  EngineProcess engine(EngineProcess::in_workspace(dir.path()));
  for (int i = 0; i < 3; ++i) {
    // Each call needs its answer before the next request is sent, so an engine that held its
    // output back until end of input would stall here. Ids count up from 1, hence i + 1 below.
    Json response = engine.request("no_such_method", Json::array({i}));
    EXPECT_EQ(response["error"]["code"], -32601);
    EXPECT_EQ(response["id"], i + 1);
  }
  // End of input is what tells the engine to stop; without it the wait below would have nothing to
  // wait for.
  engine.close_stdin();
  EXPECT_TRUE(engine.wait_exit().ok(0));
}

// True once `pid` is gone or only a zombie waiting for a reaper.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or a ')', so the search
  // starts from the end. In "123 (sh) Z 1" the last ')' is at index 7 and the state letter at
  // index 9.
  const auto close_paren = text.rfind(')');
  // An empty read, as when the process vanishes between open and read, counts as not gone; the
  // polling caller then finds the file missing on its next try.
  return close_paren != std::string::npos && text.size() > close_paren + 2 &&
         text[close_paren + 2] == 'Z';
}

TEST(EngineProcess, EndOfInputEndsTheEngineAndItsPtySessionsWhileOutputFloods) {
  TempDir dir;
  EngineProcess engine(EngineProcess::in_workspace(dir.path()));
  // `yes` never finishes by itself, so the session is still writing when the input is closed.
  Json started = engine.request(
      "execute_command",
      {{"command", "yes"}, {"is_mutating", false}, {"context", {{"agent_run_id", "run-1"}}}});
  ASSERT_TRUE(started.contains("result")) << started.dump();
  const pid_t shell = started["result"]["pid"].get<pid_t>();
  const std::string session = started["result"]["session_id"];
  // The first chunk echoes the command line; wait for the lines `yes` itself writes.
  auto flooding = engine.wait_notification([&](const Json& n) {
    // The terminal turns each newline into "\r\n". The echoed command has "es" after its "y", so
    // it cannot match this pattern.
    return n["method"] == "execution.pty_data" && n["params"]["session_id"] == session &&
           n["params"]["data"].get<std::string>().find("y\r\ny\r\n") != std::string::npos;
  });
  ASSERT_TRUE(flooding) << "no output of yes arrived";

  engine.close_stdin();
  EXPECT_TRUE(engine.wait_exit().ok(0)) << engine.stderr_text();
  bool gone = false;
  // The shell is not a child of this test and cannot be waited for, so it is polled for up to 6000
  // × 10 ms, about a minute, and may die slightly after the engine.
  for (int i = 0; i < 6000 && !gone; ++i) {
    gone = process_gone(shell);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the PTY's shell " << shell << " outlived the engine";
}

}  // namespace
}  // namespace zv::e2e
