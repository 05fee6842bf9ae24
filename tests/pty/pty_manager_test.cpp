/*
 * Tests the PTY manager with real shells: a test spawns a session, types commands into its
 * terminal and waits for the events that come back. The fixture gives the manager's event receiver
 * to a collector thread, so tests wait for output or an end event instead of guessing how long a
 * shell takes. Because the terminal echoes typed text, many commands are written so that their
 * output differs from their echo. Tests about ending sessions also look into /proc to see what
 * became of the processes.
 */
#include "pty/pty_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pty/event_collector.hpp"

namespace zv {
namespace {

using testing::EventCollector;

// Lets tests leave out bash where it is not installed instead of failing.
bool has_bash() { return ::access("/bin/bash", X_OK) == 0; }

PtyConfig config_for(const std::string& shell) {
  PtyConfig config = PtyConfig::defaults();
  config.shell = shell;
  config.cwd = "/tmp";
  // Keeps the user's start-up files (slow or chatty ones included) out of the shell.
  config.env["HOME"] = "/nonexistent-home";
  return config;
}

// The state letter of a process in /proc ('Z' for one waiting to be reaped), or 0 once it is gone.
char process_state(pid_t pid) {
  // Signal 0 sends nothing and just asks whether the process exists.
  if (::kill(pid, 0) != 0) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the
  // search starts from the end. In "123 (sh) S 1" the last ')' is at index 7 and the state at
  // index 9. If the process vanished since the check above, the line is empty and the result is 0.
  auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= line.size() ? 0
                                                                            : line[close_paren + 2];
}

// Whether a process is gone (or only waits to be reaped by someone else).
bool process_gone(pid_t pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z';
}

// Looks up to 200 times, 50 ms apart, so it gives up after about ten seconds.
bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Gives each test a fresh manager and a collector that holds its event receiver from the start,
// before any session exists.
class PtyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_unique<PtyManager>();
    events = std::make_unique<EventCollector>(manager->take_event_receiver());
  }
  // The manager goes first, so the collector is still reading while the sessions shut down. A test
  // may have released the manager already; resetting it again does nothing.
  void TearDown() override {
    manager.reset();
    events.reset();
  }

  // Spawns `shell` and types `command` into it.
  SpawnResult run(const std::string& command, PtyConfig config) {
    // Uses EXPECT because ASSERT needs a function returning void. After a failed spawn the caller
    // gets an empty SpawnResult, and the test is already marked as failed.
    auto spawned = manager->spawn(std::move(config));
    EXPECT_TRUE(spawned.has_value()) << spawned.error().display();
    if (!spawned) return {};
    // The added LF acts as the Enter key; without it the shell would wait for the rest of the
    // line.
    auto typed = manager->write_str(spawned->session_id, command + "\n");
    EXPECT_TRUE(typed.has_value()) << typed.error().display();
    return *spawned;
  }

  // Empty when the session has not ended yet or ended with an Error, so most callers check it
  // before reading the code.
  std::optional<PtyExit> exit_of(const std::string& id) {
    for (const auto& e : events->events_of(id)) {
      if (auto* x = std::get_if<PtyExit>(&e)) return *x;
    }
    return std::nullopt;
  }

  std::unique_ptr<PtyManager> manager;
  std::unique_ptr<EventCollector> events;
};

TEST_F(PtyManagerTest, EventsOfACommandAreStartedDataThenOneExit) {
  struct Case {
    std::string shell;
    std::string command;
    std::optional<int> exit_code;
  };
  // The last of these shells kills itself with SIGKILL. That is reported as exit code 1 with the
  // signal field left empty, as the checks below expect.
  std::vector<Case> cases = {
      {"/bin/sh", "echo hi; exit 5", 5},
      {"/bin/sh", "echo hi; exit 0", 0},
      {"/bin/sh", "echo hi; kill -KILL $$", 1},
  };
  if (has_bash()) cases.push_back({"/bin/bash", "echo hi; exit 3", 3});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell + ": " + c.command);
    SpawnResult s = run(c.command, config_for(c.shell));
    ASSERT_TRUE(events->wait_for_end(s.session_id));
    auto evs = events->events_of(s.session_id);
    int started = 0, ends = 0;
    bool data_after_end = false;
    for (const auto& e : evs) {
      if (auto* st = std::get_if<PtyStarted>(&e)) {
        ++started;
        EXPECT_EQ(st->pid, s.pid);
      }
      if (std::holds_alternative<PtyExit>(e) || std::holds_alternative<PtyError>(e)) ++ends;
      // The events are walked in the order of arrival, so ends > 0 here means that output came
      // after the session's end.
      if (std::holds_alternative<PtyData>(e) && ends > 0) data_after_end = true;
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(data_after_end);
    // The terminal turns the LF of the output into CR LF. That also tells the output from the echo
    // of the command, where "hi" is followed by a semicolon.
    EXPECT_NE(events->output_of(s.session_id).find("hi\r\n"), std::string::npos);
    auto exit = exit_of(s.session_id);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->exit_code, c.exit_code);
    EXPECT_FALSE(exit->signal.has_value());
  }
}

// Repeated ten times because it aims at a race: the shell ends right after its input, and its exit
// code must still arrive in each run.
TEST_F(PtyManagerTest, ExitCodeIsNotLostWhenTheShellEndsRightAway) {
  for (int i = 0; i < 10; ++i) {
    SpawnResult s = run("exit 3", config_for("/bin/sh"));
    ASSERT_TRUE(events->wait_for_end(s.session_id));
    auto exit = exit_of(s.session_id);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->exit_code, std::optional<int>(3)) << "run " << i;
  }
}

// The TERM given by the client is replaced by the fixed value, while other variables pass through.
// The echoed command shows the variable names unexpanded, so the match can only come from the
// shell's output.
TEST_F(PtyManagerTest, ChildSeesFixedTermClientEnvAndTheTerminalSize) {
  PtyConfig config = config_for("/bin/sh");
  config.env["TERM"] = "vt100";
  config.env["ZV"] = "1";
  config.cols = 120;
  config.rows = 40;
  SpawnResult s = run("echo \"T=$TERM Z=$ZV\"; stty size; exit 0", config);
  ASSERT_TRUE(events->wait_for_end(s.session_id));
  std::string out = events->output_of(s.session_id);
  EXPECT_NE(out.find("T=xterm-256color Z=1"), std::string::npos) << out;
  // stty prints rows before columns, so 120 columns and 40 rows read "40 120".
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
}

TEST_F(PtyManagerTest, ResizeChangesWhatTheShellSeesAndWhatIsListed) {
  SpawnResult s = run("echo ready", config_for("/bin/sh"));
  ASSERT_TRUE(events->wait_for_output(s.session_id, "ready\r\n"));
  // Takes columns first and rows second, the reverse of what stty prints below.
  ASSERT_TRUE(manager->resize(s.session_id, 100, 25).has_value());
  ASSERT_TRUE(manager->write_str(s.session_id, "stty size; exit 0\n").has_value());
  ASSERT_TRUE(events->wait_for_end(s.session_id));
  EXPECT_NE(events->output_of(s.session_id).find("25 100"), std::string::npos);
  // The shell has ended by now, so this also shows that an ended session stays listed with its
  // last size.
  auto list = manager->list_sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].cols, 100);
  EXPECT_EQ(list[0].rows, 25);
}

TEST_F(PtyManagerTest, InputAndControlBytesReachTheShellUntilItEnds) {
  SpawnResult s = run("read x; echo got=$x; sleep 30; exit 7", config_for("/bin/sh"));
  ASSERT_TRUE(manager->write_str(s.session_id, "hi\n").has_value());
  // The echo of the command reads "got=$x", so this text proves that read took the typed line.
  ASSERT_TRUE(events->wait_for_output(s.session_id, "got=hi"));
  // Gives the shell time to start the sleep; an interrupt that came too early would not test what
  // is meant.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Byte 3 is Ctrl-C, which the terminal turns into SIGINT. The shell drops the rest of the
  // interrupted line, so "exit 7" never runs and the code must be 9.
  ASSERT_TRUE(manager->write(s.session_id, "\x03").has_value());  // interrupts the sleep
  ASSERT_TRUE(manager->write_str(s.session_id, "exit 9\n").has_value());
  ASSERT_TRUE(events->wait_for_end(s.session_id));
  EXPECT_EQ(exit_of(s.session_id)->exit_code, std::optional<int>(9));
}

// The end of the shell does not remove the session. Until close is called it keeps its listed
// details but refuses input and resizing with the same error.
TEST_F(PtyManagerTest, EndedSessionStaysListedButTakesNoInputUntilClosed) {
  SpawnResult s = run("exit 0", config_for("/bin/sh"));
  ASSERT_TRUE(events->wait_for_end(s.session_id));
  auto write = manager->write(s.session_id, "x");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().display(), "PTY error: PTY not started");
  auto resize = manager->resize(s.session_id, 10, 10);
  ASSERT_FALSE(resize.has_value());
  EXPECT_EQ(resize.error().display(), "PTY error: PTY not started");
  auto listed = manager->list_sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, s.session_id);
  EXPECT_EQ(listed[0].pid, std::optional<std::uint32_t>(s.pid));
  EXPECT_EQ(listed[0].shell, "/bin/sh");
  EXPECT_EQ(listed[0].cwd, "/tmp");
  EXPECT_TRUE(manager->close(s.session_id).has_value());
  EXPECT_TRUE(manager->list_sessions().empty());
}

TEST_F(PtyManagerTest, UnknownSessionIsNotFoundForEveryOperation) {
  const std::string id = "no-such-session";
  const std::string expected = "Session not found: no-such-session";
  auto w = manager->write(id, "x");
  auto r = manager->resize(id, 1, 1);
  auto c = manager->close(id);
  // Goes through pointers so that one loop can check all three results without copying them.
  for (const auto* result : {&w, &r, &c}) {
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().display(), expected);
    EXPECT_EQ(result->error().code(), -32041);
  }
}

TEST_F(PtyManagerTest, ClosingARunningSessionHangsUpTheShell) {
  SpawnResult s = run("sleep 300", config_for("/bin/sh"));
  // Waits for the echo of the typed command, since sleep itself prints nothing.
  ASSERT_TRUE(events->wait_for_output(s.session_id, "sleep 300"));
  ASSERT_TRUE(manager->close(s.session_id).has_value());
  EXPECT_TRUE(manager->list_sessions().empty());
  auto again = manager->write(s.session_id, "x");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ZevirodevError::Kind::SessionNotFound);
  // Closing takes the session off the list at once, but its end event still arrives.
  ASSERT_TRUE(events->wait_for_end(s.session_id));
  auto exit = exit_of(s.session_id);
  ASSERT_TRUE(exit.has_value());
  // A shell ended by close has an Exit event without a code, unlike one that ends by itself.
  EXPECT_FALSE(exit->exit_code.has_value());
  EXPECT_TRUE(eventually_gone(static_cast<pid_t>(s.pid)));
}

TEST_F(PtyManagerTest, ReleasingTheManagerKillsItsShells) {
  SpawnResult a = run("sleep 300", config_for("/bin/sh"));
  // This shell ignores the hang-up, and so does the sleep it starts, since ignored signals are
  // inherited. It goes away only if the manager follows up with a kill.
  SpawnResult b = run("trap '' HUP; sleep 300", config_for("/bin/sh"));
  ASSERT_TRUE(events->wait_for_output(b.session_id, "sleep 300"));
  manager.reset();
  EXPECT_TRUE(eventually_gone(static_cast<pid_t>(a.pid)));
  EXPECT_TRUE(eventually_gone(static_cast<pid_t>(b.pid)));
}

// Whether a hang-up is waiting in a process's signal queue (or the process is already gone).
bool hang_up_pending_or_gone(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) {
      // The rest of the line after the seven characters of "ShdPnd:" is a hexadecimal mask of the
      // signals pending for the whole process, where signal n has bit n - 1. SIGHUP is 1, so its
      // bit is the lowest one.
      const auto pending = std::stoull(line.substr(7), nullptr, 16);
      // The process is looked at after the mask was read, so a shell that was killed in the
      // meantime is not taken for one that missed its hang-up.
      return (pending & (1ull << (SIGHUP - 1))) != 0 || process_gone(pid);
    }
  }
  // No such line means that the status file could not be read because the process is gone.
  return true;
}

// Closing every session hangs up all the shells before it waits for any of them. Each shell stops
// itself, so the hang-up stays queued (visible in /proc) and only the kill ends the shell; none of
// that depends on a shell getting to run in time. While the close runs, every look first notes
// which shells have ended, then checks that each one has its hang-up queued: once any shell is
// killed every hang-up must already have been sent, however slow the machine. A close that waited
// session by session would kill the first shell before hanging up the next.
TEST_F(PtyManagerTest, ClosingAllHangsUpEveryShellBeforeWaitingForAny) {
  constexpr int kSessions = 4;
  std::vector<pid_t> pids;
  for (int i = 0; i < kSessions; ++i) {
    // The quotes inside st""arted keep the echo from matching, so "started" comes from the shell
    // itself. The trap runs a command instead of ignoring HUP, because an ignored signal would be
    // discarded and never show as pending.
    SpawnResult s = run("trap : HUP; echo st\"\"arted; kill -STOP $$", config_for("/bin/sh"));
    ASSERT_TRUE(events->wait_for_output(s.session_id, "started"));
    pids.push_back(static_cast<pid_t>(s.pid));
  }
  for (pid_t pid : pids) {
    // The text arrives before the shell stops itself, so this waits up to about two seconds for
    // state T. A shell still running would handle the hang-up at once and leave nothing in the
    // queue.
    for (int i = 0; i < 200 && process_state(pid) != 'T'; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(process_state(pid), 'T');
  }

  // Runs on its own thread because the close blocks while this thread watches the shells.
  std::thread closing([&] { manager->close_all(); });
  std::vector<int> ended_before_hung_up;
  for (int look = 0; look < 20000; ++look) {
    int gone = 0;
    // Counted before the hang-ups are checked. The other way round, a shell could be hung up and
    // another one killed between the two looks, and a correct close would seem wrong.
    for (pid_t pid : pids) gone += process_gone(pid) ? 1 : 0;
    if (gone > 0) {
      for (int i = 0; i < kSessions; ++i) {
        if (!hang_up_pending_or_gone(pids[i])) ended_before_hung_up.push_back(i);
      }
    }
    if (gone == kSessions) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  closing.join();
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(ended_before_hung_up.empty())
      << "a shell was killed before shell " << ended_before_hung_up.front() << " was hung up";
  for (pid_t pid : pids) EXPECT_TRUE(eventually_gone(pid));
}

// The receiver can be taken once. A second call returns a closed channel, on which receive gives
// nothing at once instead of blocking.
TEST_F(PtyManagerTest, SecondEventReceiverIsAlreadyClosed) {
  auto second = manager->take_event_receiver();
  EXPECT_TRUE(second->is_closed());
  EXPECT_FALSE(second->receive().has_value());
  // The first receiver (held by the collector) still gets the events.
  SpawnResult s = run("exit 0", config_for("/bin/sh"));
  EXPECT_TRUE(events->wait_for_end(s.session_id));
}

TEST_F(PtyManagerTest, FailedSpawnLeavesNothingBehind) {
  auto spawned = manager->spawn(config_for("/nonexistent"));
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error().code(), -32040);
  // rfind with position 0 is a prefix test. The text after the opening parenthesis is left open,
  // as it is not part of what is checked.
  EXPECT_EQ(spawned.error().display().rfind(
                "PTY error: Unable to spawn /nonexistent because it doesn't exist on the "
                "filesystem or is not executable (",
                0),
            0u);
  EXPECT_TRUE(manager->list_sessions().empty());
}

TEST_F(PtyManagerTest, MissingWorkingDirectoryStartsInHome) {
  PtyConfig config = config_for("/bin/sh");
  config.cwd = "/nonexistent/dir";
  // Replaces the nonexistent home set by config_for, since the fallback needs a directory that can
  // be entered.
  config.env["HOME"] = "/";
  SpawnResult s = run("echo \"D=$(pwd)=\"; exit 0", config);
  ASSERT_TRUE(events->wait_for_end(s.session_id));
  // The equals signs on both sides pin the whole path: a longer one such as /tmp would not match
  // "D=/=".
  EXPECT_NE(events->output_of(s.session_id).find("D=/="), std::string::npos);
}

// The child never stays in the engine's directory when it cannot enter its own, and with Refuse a
// missing cwd is not traded for the home directory.
TEST_F(PtyManagerTest, ShellThatCannotEnterItsDirectoryDoesNotStart) {
  struct Case {
    std::string home;
    MissingWorkingDir missing_cwd;
    std::string named;  // the directory the error names
  };
  // In the first case the missing cwd is traded for a home that is missing too, so the error names
  // the home. In the second the home exists, but Refuse forbids using it, so the error names the
  // cwd.
  const Case cases[] = {
      {"/nonexistent-home", MissingWorkingDir::UseHome, "/nonexistent-home"},
      {"/", MissingWorkingDir::Refuse, "/nonexistent/dir"},
  };
  for (const auto& c : cases) {
    PtyConfig config = config_for("/bin/sh");
    config.cwd = "/nonexistent/dir";
    config.env["HOME"] = c.home;
    config.missing_cwd = c.missing_cwd;
    auto spawned = manager->spawn(std::move(config));
    ASSERT_FALSE(spawned.has_value()) << c.named;
    EXPECT_EQ(spawned.error().display(), "PTY error: Unable to spawn /bin/sh in " + c.named +
                                             " (No such file or directory (os error 2))");
    EXPECT_TRUE(manager->list_sessions().empty());
  }
}

// The shell writes the first three bytes of a four-byte emoji, waits 0.3 s and writes the last, so
// they tend to arrive in separate reads. A decoder that did not keep the unfinished bytes would
// print replacement characters, which the last check rules out.
TEST_F(PtyManagerTest, CharacterSplitBetweenWritesArrivesWhole) {
  SpawnResult s =
      run("printf '\\360\\237\\230'; sleep 0.3; printf '\\200\\n'; exit 0", config_for("/bin/sh"));
  ASSERT_TRUE(events->wait_for_end(s.session_id));
  std::string out = events->output_of(s.session_id);
  EXPECT_NE(out.find("\xF0\x9F\x98\x80"), std::string::npos);
  EXPECT_EQ(out.find("\xEF\xBF\xBD"), std::string::npos);
}

// The engine ignores SIGPIPE and its threads may block signals; neither may reach a shell, nor
// may a shell inherit another session's master.
TEST_F(PtyManagerTest, ShellStartsWithDefaultSignalsAndOnlyItsOwnTerminal) {
  if (!has_bash()) GTEST_SKIP() << "needs bash";
  // Ignored signals and the signal mask both survive exec, so the shell would inherit this state
  // unless the spawn resets it.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);

  // Keeps a second session open, so that there is a foreign master which the bash below could
  // inherit.
  SpawnResult other = run("sleep 300", config_for("/bin/sh"));
  SpawnResult s =
      run("yes | head -c 1 >/dev/null; echo \"RC=${PIPESTATUS[0]}\"; "
          "echo \"MASTERS=$(ls -l /proc/$$/fd | grep -c ptmx)\"; "
          "grep SigBlk /proc/self/status; exit 0",
          config_for("/bin/bash"));
  ASSERT_TRUE(events->wait_for_end(s.session_id));
  // Restores the mask and the handler before the output is checked, so a failed check does not
  // leave them changed for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGPIPE, previous);

  std::string out = events->output_of(s.session_id);
  // 141 is 128 + 13, the code of a process killed by SIGPIPE. With the signal still ignored, yes
  // would print a "Broken pipe" error instead.
  EXPECT_NE(out.find("RC=141"), std::string::npos) << out;
  EXPECT_NE(out.find("MASTERS=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("Broken pipe"), std::string::npos) << out;
  // grep reads its own status here, and it inherited its mask from the shell.
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  (void)other;
}

}  // namespace
}  // namespace zv
