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

bool has_bash() { return ::access("/bin/bash", X_OK) == 0; }

PtyConfig config_for(const std::string& shell) {
  PtyConfig config = PtyConfig::defaults();
  config.shell = shell;
  config.cwd = "/tmp";
  // Keeps the user's start-up files (slow or chatty ones included) out of the shell.
  config.env["HOME"] = "/nonexistent-home";
  return config;
}

// Whether a process is gone (or only waits to be reaped by someone else).
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || line.substr(close_paren + 2, 1) == "Z";
}

bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class PtyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_unique<PtyManager>();
    events = std::make_unique<EventCollector>(manager->take_event_receiver());
  }
  void TearDown() override {
    manager.reset();
    events.reset();
  }

  // Spawns `shell` and types `command` into it.
  SpawnResult run(const std::string& command, PtyConfig config) {
    auto spawned = manager->spawn(std::move(config));
    EXPECT_TRUE(spawned.has_value()) << spawned.error().display();
    if (!spawned) return {};
    auto typed = manager->write_str(spawned->session_id, command + "\n");
    EXPECT_TRUE(typed.has_value()) << typed.error().display();
    return *spawned;
  }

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
      if (std::holds_alternative<PtyData>(e) && ends > 0) data_after_end = true;
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(data_after_end);
    EXPECT_NE(events->output_of(s.session_id).find("hi\r\n"), std::string::npos);
    auto exit = exit_of(s.session_id);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->exit_code, c.exit_code);
    EXPECT_FALSE(exit->signal.has_value());
  }
}

TEST_F(PtyManagerTest, ExitCodeIsNotLostWhenTheShellEndsRightAway) {
  for (int i = 0; i < 10; ++i) {
    SpawnResult s = run("exit 3", config_for("/bin/sh"));
    ASSERT_TRUE(events->wait_for_end(s.session_id));
    auto exit = exit_of(s.session_id);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->exit_code, std::optional<int>(3)) << "run " << i;
  }
}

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
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
}

TEST_F(PtyManagerTest, ResizeChangesWhatTheShellSeesAndWhatIsListed) {
  SpawnResult s = run("echo ready", config_for("/bin/sh"));
  ASSERT_TRUE(events->wait_for_output(s.session_id, "ready\r\n"));
  ASSERT_TRUE(manager->resize(s.session_id, 100, 25).has_value());
  ASSERT_TRUE(manager->write_str(s.session_id, "stty size; exit 0\n").has_value());
  ASSERT_TRUE(events->wait_for_end(s.session_id));
  EXPECT_NE(events->output_of(s.session_id).find("25 100"), std::string::npos);
  auto list = manager->list_sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].cols, 100);
  EXPECT_EQ(list[0].rows, 25);
}

TEST_F(PtyManagerTest, InputAndControlBytesReachTheShellUntilItEnds) {
  SpawnResult s = run("read x; echo got=$x; sleep 30; exit 7", config_for("/bin/sh"));
  ASSERT_TRUE(manager->write_str(s.session_id, "hi\n").has_value());
  ASSERT_TRUE(events->wait_for_output(s.session_id, "got=hi"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(manager->write(s.session_id, "\x03").has_value());  // interrupts the sleep
  ASSERT_TRUE(manager->write_str(s.session_id, "exit 9\n").has_value());
  ASSERT_TRUE(events->wait_for_end(s.session_id));
  EXPECT_EQ(exit_of(s.session_id)->exit_code, std::optional<int>(9));
}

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
  for (const auto* result : {&w, &r, &c}) {
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().display(), expected);
    EXPECT_EQ(result->error().code(), -32041);
  }
}

TEST_F(PtyManagerTest, ClosingARunningSessionHangsUpTheShell) {
  SpawnResult s = run("sleep 300", config_for("/bin/sh"));
  ASSERT_TRUE(events->wait_for_output(s.session_id, "sleep 300"));
  ASSERT_TRUE(manager->close(s.session_id).has_value());
  EXPECT_TRUE(manager->list_sessions().empty());
  auto again = manager->write(s.session_id, "x");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ZevirodevError::Kind::SessionNotFound);
  ASSERT_TRUE(events->wait_for_end(s.session_id));
  auto exit = exit_of(s.session_id);
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->exit_code.has_value());
  EXPECT_TRUE(eventually_gone(static_cast<pid_t>(s.pid)));
}

TEST_F(PtyManagerTest, ReleasingTheManagerKillsItsShells) {
  SpawnResult a = run("sleep 300", config_for("/bin/sh"));
  SpawnResult b = run("trap '' HUP; sleep 300", config_for("/bin/sh"));
  ASSERT_TRUE(events->wait_for_output(b.session_id, "sleep 300"));
  manager.reset();
  EXPECT_TRUE(eventually_gone(static_cast<pid_t>(a.pid)));
  EXPECT_TRUE(eventually_gone(static_cast<pid_t>(b.pid)));
}

// Closing every session hangs up all the shells before it waits for any of them. Each shell here
// outlives the hang-up (only the kill ends it) and, on receiving it, notes how many of the
// sessions are still running; a close that waited session by session would see fewer each time.
// The waiting `read` is a builtin, which the hang-up interrupts at once.
TEST_F(PtyManagerTest, ClosingAllHangsUpEveryShellBeforeWaitingForAny) {
  if (!has_bash()) GTEST_SKIP() << "needs bash";
  char tmpl[] = "/tmp/zv-pty-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "hup.sh") << R"(on_hup() {
  local n=0 p s pids
  read -r -a pids < "$1/pids"
  for p in "${pids[@]}"; do
    if read -r s 2>/dev/null < "/proc/$p/stat"; then
      s=${s##*) }
      [ "${s:0:1}" != Z ] && n=$((n + 1))
    fi
  done
  echo "$n" >> "$1/log"
}
trap 'on_hup "$1"' HUP
echo "st""arted"
while :; do read -r -t 1 _; done
)";
  constexpr int kSessions = 4;
  std::vector<SpawnResult> sessions;
  std::string pids;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(run("exec bash " + (dir / "hup.sh").string() + " " + dir.string(),
                           config_for("/bin/bash")));
    pids += std::to_string(sessions.back().pid) + " ";
  }
  std::ofstream(dir / "pids") << pids << "\n";
  for (const auto& s : sessions) ASSERT_TRUE(events->wait_for_output(s.session_id, "started"));

  manager->close_all();
  for (const auto& s : sessions) EXPECT_TRUE(eventually_gone(static_cast<pid_t>(s.pid)));
  std::ifstream log(dir / "log");
  std::vector<std::string> counts;
  for (std::string line; std::getline(log, line);) counts.push_back(line);
  EXPECT_EQ(counts, std::vector<std::string>(kSessions, std::to_string(kSessions)));
  std::filesystem::remove_all(dir);
}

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
  config.env["HOME"] = "/";
  SpawnResult s = run("echo \"D=$(pwd)=\"; exit 0", config);
  ASSERT_TRUE(events->wait_for_end(s.session_id));
  EXPECT_NE(events->output_of(s.session_id).find("D=/="), std::string::npos);
}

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
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);

  SpawnResult other = run("sleep 300", config_for("/bin/sh"));
  SpawnResult s =
      run("yes | head -c 1 >/dev/null; echo \"RC=${PIPESTATUS[0]}\"; "
          "echo \"MASTERS=$(ls -l /proc/$$/fd | grep -c ptmx)\"; "
          "grep SigBlk /proc/self/status; exit 0",
          config_for("/bin/bash"));
  ASSERT_TRUE(events->wait_for_end(s.session_id));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGPIPE, previous);

  std::string out = events->output_of(s.session_id);
  EXPECT_NE(out.find("RC=141"), std::string::npos) << out;
  EXPECT_NE(out.find("MASTERS=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("Broken pipe"), std::string::npos) << out;
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  (void)other;
}

}  // namespace
}  // namespace zv
