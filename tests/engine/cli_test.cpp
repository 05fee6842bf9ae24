/*
 * Checks the command-line parser and the two steps that turn its result into a configuration. Word
 * lists go through parse to parse_args, whose outcome holds either an Args or a CliExit with a
 * status and the text for each stream. Tests of accepted input unwrap the Args through parsed,
 * while tests of stopped input read the CliExit directly. The configuration tests skip parsing and
 * fill an Args by hand, so a failure there points at config_from_args or resolve_workspace and not
 * at the parser.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv {
namespace {

// Takes the words by value because it puts the program path at index 0, so the cases list only
// what follows the program name.
CliOutcome parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/ostrel-zevirodev");
  return parse_args(words);
}

// Unwraps a successful parse. On a CliExit it records a failure with the status and the stderr
// text, then returns a default Args, so the caller's expectations still run and std::get is not
// reached with the wrong alternative. ADD_FAILURE is used because the fatal FAIL returns from the
// function without a value and so compiles only where the return type is void.
Args parsed(std::vector<std::string> words) {
  auto outcome = parse(std::move(words));
  if (auto* exit = std::get_if<CliExit>(&outcome)) {
    ADD_FAILURE() << "parse stopped with status " << exit->status << ": " << exit->err;
    return Args{};
  }
  return std::get<Args>(outcome);
}

TEST(CommandLine, OnlyTheEnvironmentIdGivesEveryDefault) {
  Args expected;
  expected.environment_id = "env-1";
  const Args args = parsed({"--environment-id", "env-1"});
  // Comparing the whole struct catches a field that the parser sets without being asked. The
  // literals below pin the defaults themselves, since a changed default would alter both sides of
  // this comparison alike.
  EXPECT_EQ(args, expected);
  EXPECT_EQ(args.workspace, ".");
  EXPECT_EQ(args.max_slot_ms, 5000u);
  EXPECT_EQ(args.grace_period_ms, 1000u);
  EXPECT_EQ(args.quiet_period_ms, 750u);
  EXPECT_EQ(args.pty_cols, 80);
  EXPECT_EQ(args.pty_rows, 30);
  EXPECT_EQ(args.log_level, "info");
  EXPECT_FALSE(args.remote);
  // An option that was not given stays disengaged, which lets config_from_args tell a named data
  // directory from the fallback.
  EXPECT_FALSE(args.data_dir);
  EXPECT_FALSE(args.shell);
}

TEST(CommandLine, AcceptsEveryValueForm) {
  struct Case {
    std::vector<std::string> words;
    std::function<void(const Args&)> check;
  };
  // A short option may be followed by an equals sign that is not part of the value, so -w=/x gives
  // /x. A value that starts with a dash gets through when joined to its option, as in
  // --log-level=-x, and a lone dash is an ordinary value. The log level is not held against a
  // list: verbose is kept as it stands.
  const Case cases[] = {
      {{"-w", "/tmp/ws", "-d", "data"},
       [](const Args& a) {
         EXPECT_EQ(a.workspace, "/tmp/ws");
         EXPECT_EQ(a.data_dir, std::filesystem::path("data"));
       }},
      {{"--workspace", "/tmp/ws", "--data-dir", "data"},
       [](const Args& a) {
         EXPECT_EQ(a.workspace, "/tmp/ws");
         EXPECT_EQ(a.data_dir, std::filesystem::path("data"));
       }},
      {{"--workspace=/tmp/ws", "-ddata"},
       [](const Args& a) {
         EXPECT_EQ(a.workspace, "/tmp/ws");
         EXPECT_EQ(a.data_dir, std::filesystem::path("data"));
       }},
      {{"-w=/x"}, [](const Args& a) { EXPECT_EQ(a.workspace, "/x"); }},
      {{"-w", "-"}, [](const Args& a) { EXPECT_EQ(a.workspace, "-"); }},
      {{"--log-level=-x"}, [](const Args& a) { EXPECT_EQ(a.log_level, "-x"); }},
      {{"--log-level", "verbose"}, [](const Args& a) { EXPECT_EQ(a.log_level, "verbose"); }},
      {{"--shell", ""}, [](const Args& a) { EXPECT_EQ(a.shell, std::optional<std::string>("")); }},
      {{"--pty-cols", "0", "--pty-rows", "65535"},
       [](const Args& a) {
         // Both ends of the 16-bit range are accepted; 65536 and -1 are refused in the next test.
         EXPECT_EQ(a.pty_cols, 0);
         EXPECT_EQ(a.pty_rows, 65535);
       }},
      {{"--max-slot-ms", "+010", "--grace-period-ms", "18446744073709551615"},
       [](const Args& a) {
         // A leading plus and leading zeros are allowed and the number is read as decimal, so +010
         // gives 10 and not octal 8. The other value is 2^64 - 1, and one more than that is
         // refused in the next test.
         EXPECT_EQ(a.max_slot_ms, 10u);
         EXPECT_EQ(a.grace_period_ms, 18446744073709551615u);
       }},
      {{"--remote"}, [](const Args& a) { EXPECT_TRUE(a.remote); }},
      {{"--"}, [](const Args&) {}},
  };
  for (const auto& c : cases) {
    auto words = c.words;
    // The id goes in front because a case may end in --, after which further words would count as
    // positional and be refused.
    words.insert(words.begin(), {"--environment-id", "e"});
    c.check(parsed(words));
  }
  // An empty id counts as given. It is checked outside the table because the loop adds an id of
  // its own, and a second one is an error.
  EXPECT_EQ(parsed({"--environment-id", ""}).environment_id, "");
}

TEST(CommandLine, EndsWithStatusAndTextOnTheRightStream) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out_contains;  // empty: stdout must be empty
    std::string err_contains;  // empty: stderr must be empty
  };
  const std::string usage = "Usage: ostrel-zevirodev [OPTIONS] --environment-id <ENVIRONMENT_ID>";
  // Order decides between the special options and errors: --version before --bogus ends with
  // status 0, --bogus before --version with status 2. The short and long spellings are one option
  // when repeats are refused, so -w a --workspace b fails. A flag takes no value, not even an
  // empty one as in --remote=. Both path options refuse an empty value, unlike --shell.
  const Case cases[] = {
      {{"-V"}, 0, "ostrel-narrative 0.1.0\n", ""},
      {{"--version", "--bogus"}, 0, "ostrel-narrative 0.1.0\n", ""},
      {{"--help"}, 0, usage, ""},
      {{"-h", "--environment-id"}, 0, usage, ""},
      {{"--bogus", "--version"}, 2, "", usage},
      {{}, 2, "", "--environment-id"},
      {{"--workspace", "/w", "--remote"}, 2, "", "--environment-id"},
      {{"--environment-id", "--remote"}, 2, "", "error: "},
      {{"--environment-id"}, 2, "", "error: "},
      {{"--environment-id", "e", "positional"}, 2, "", "error: "},
      {{"--environment-id", "e", "--", "after"}, 2, "", "error: "},
      {{"--environment-id", "e", "-"}, 2, "", "error: "},
      {{"--environment-id", "e", "--remote=true"}, 2, "", "error: "},
      {{"--environment-id", "e", "--remote="}, 2, "", "error: "},
      {{"--environment-id", "e", "--remote", "--remote"}, 2, "", "error: "},
      {{"--environment-id", "e", "-w", "a", "--workspace", "b"}, 2, "", "error: "},
      {{"--environment-id", "e", "--environment-id", "f"}, 2, "", "error: "},
      {{"--environment-id", "e", "--pty-cols", "65536"}, 2, "", "error: "},
      {{"--environment-id", "e", "--pty-rows", "-1"}, 2, "", "error: "},
      {{"--environment-id", "e", "--max-slot-ms", "18446744073709551616"}, 2, "", "error: "},
      {{"--environment-id", "e", "--max-slot-ms", "0x10"}, 2, "", "error: "},
      {{"--environment-id", "e", "--max-slot-ms", " 5"}, 2, "", "error: "},
      {{"--environment-id", "e", "--max-slot-ms", "1_000"}, 2, "", "error: "},
      {{"--environment-id", "e", "--max-slot-ms", "+"}, 2, "", "error: "},
      {{"--environment-id", "e", "--max-slot-ms", ""}, 2, "", "error: "},
      {{"--environment-id", "e", "-w", ""}, 2, "", "error: "},
      {{"--environment-id", "e", "--data-dir="}, 2, "", "error: "},
      {{"--environment-id", "e", "-x"}, 2, "", "error: "},
      {{"--environment-id", "e", "--help=x"}, 2, "", "error: "},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.words);
    // A null pointer means that the words were accepted as an Args. The check below has to be
    // fatal because the rest of the loop dereferences exit.
    const auto* exit = std::get_if<CliExit>(&outcome);
    ASSERT_NE(exit, nullptr) << ::testing::PrintToString(c.words);
    EXPECT_EQ(exit->status, c.status) << ::testing::PrintToString(c.words);
    if (c.out_contains.empty()) {
      EXPECT_EQ(exit->out, "");
    } else {
      EXPECT_NE(exit->out.find(c.out_contains), std::string::npos) << exit->out;
    }
    if (c.err_contains.empty()) {
      EXPECT_EQ(exit->err, "");
    } else {
      EXPECT_NE(exit->err.find(c.err_contains), std::string::npos) << exit->err;
      // The usage line is expected beside the error text, including in the rows that name only the
      // error prefix.
      EXPECT_NE(exit->err.find(usage), std::string::npos) << exit->err;
    }
  }
}

TEST(CommandLine, HelpListsEveryOptionWithValueNameHelpAndDefault) {
  const std::string help = help_text("ostrel-zevirodev");
  // The pieces are searched one by one, so the spacing between an option and its help text is free
  // to change. A piece that ends in a newline also pins that no default follows, as for --data-dir
  // and --shell.
  for (const char* piece :
       {"Flight Recorder for AI-driven IDEs - snapshot-versioned workspace changes with narrative "
        "tracking",
        "-w, --workspace <WORKSPACE>",
        "Workspace root directory [default: .]",
        "-d, --data-dir <DATA_DIR>",
        "Data directory for storage (relative to workspace or absolute)\n",
        "--max-slot-ms <MAX_SLOT_MS>",
        "[default: 5000]",
        "--grace-period-ms <GRACE_PERIOD_MS>",
        "[default: 1000]",
        "--quiet-period-ms <QUIET_PERIOD_MS>",
        "[default: 750]",
        "--pty-cols <PTY_COLS>",
        "Default PTY columns [default: 80]",
        "--pty-rows <PTY_ROWS>",
        "Default PTY rows [default: 30]",
        "--shell <SHELL>",
        "Default shell for PTY\n",
        "--log-level <LOG_LEVEL>",
        "Log level (trace, debug, info, warn, error) [default: info]",
        "--environment-id <ENVIRONMENT_ID>",
        "Environment identifier (unique per environment)\n",
        "--remote ",
        "Run as a remote environment (disables foreign key constraints)\n",
        "-h, --help",
        "Print help\n",
        "-V, --version",
        "Print version\n"}) {
    EXPECT_NE(help.find(piece), std::string::npos) << piece;
  }
  // Help and version come after the options of the table.
  EXPECT_GT(help.find("--help"), help.find("--remote"));
  EXPECT_GT(help.find("--version"), help.find("--help"));
}

TEST(Configuration, JoinsRelativePathsTextually) {
  Args args;
  args.environment_id = "env-x";
  args.data_dir = "store";
  Config config = config_from_args(args, "/w/.");
  EXPECT_EQ(config.workspace, "/w/.");
  // Path equality compares element by element without normalising, so the dot has to survive the
  // join: /w/./store would not equal /w/store.
  EXPECT_EQ(config.data_dir, "/w/./store");
  EXPECT_TRUE(config.data_dir_named);
  // An absolute data directory replaces the workspace instead of being appended to it.
  args.data_dir = "/var/x";
  EXPECT_EQ(config_from_args(args, "/w").data_dir, "/var/x");
  // Without a named directory the result falls back to .ostrel inside the workspace and
  // data_dir_named turns false.
  args.data_dir.reset();
  args.shell = "/bin/zsh";
  args.remote = true;
  args.max_slot_ms = 7;
  config = config_from_args(args, "/w");
  EXPECT_EQ(config.data_dir, "/w/.ostrel");
  EXPECT_FALSE(config.data_dir_named);
  EXPECT_EQ(config.shell, "/bin/zsh");
  EXPECT_TRUE(config.remote);
  EXPECT_EQ(config.max_slot_ms, 7u);
  EXPECT_EQ(config.environment_id, "env-x");
  EXPECT_EQ(config.committer_email, "ostrel-narrative@localhost");
}

TEST(Configuration, ResolvesOnlyARelativeWorkspaceAgainstTheCurrentDirectory) {
  EXPECT_EQ(resolve_workspace("/abs/ws").value(), "/abs/ws");
  const auto cwd = std::filesystem::current_path();
  // A relative path is appended to the current directory as written, so a single dot stays visible
  // as the last element.
  EXPECT_EQ(resolve_workspace(".").value(), cwd / ".");
  EXPECT_EQ(resolve_workspace("sub/dir").value(), cwd / "sub/dir");
}

}  // namespace
}  // namespace zv
