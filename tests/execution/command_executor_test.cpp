/*
 * Checks how a shell command is classified, which shell runs it, and what execute leaves behind in
 * the services it coordinates. The fixture hands one executor the same slot, window manager, queue
 * and PTY manager that the tests then inspect, so outcomes are read from shared state as well as
 * from the result. A mutating command first needs the slot, then gets a before snapshot and a
 * window, then a PTY session and a queue entry. The failure tests pin that order by showing what
 * remains when the slot or the spawn fails.
 */
#include "execution/command_executor.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mutation/slot.hpp"
#include "mutation/window_manager.hpp"
#include "pty/pty_manager.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "storage/sqlite.hpp"
#include "trace/trace_recorder.hpp"
#include "support/empty_tree.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

using testing_support::kEmptyTree;

TEST(ClassifyCommand, OnlyMutatingCommandsWithALongRunningPrefixAreLongRunning) {
  struct Case {
    std::string command;
    bool is_mutating;
    TaskType expected;
  };
  // The text must start with a known prefix in exact case, and the flag must be set as well: npm
  // run build gives LongRunning with true and SimpleCommand with false. A prefix can hold more
  // than one word, so tail -f matches while tail -n 5 does not.
  const std::vector<Case> cases = {
      {"npm run build", true, TaskType::LongRunning},
      {"npm run build", false, TaskType::SimpleCommand},
      {"NPM run build", true, TaskType::SimpleCommand},
      {"yarnpkg install", true, TaskType::LongRunning},  // no word boundary
      {"makefile-lint", true, TaskType::LongRunning},
      {"cargo build --release", true, TaskType::LongRunning},
      {"cargo test", true, TaskType::LongRunning},
      {"cargo check", true, TaskType::SimpleCommand},
      {"docker ps", true, TaskType::LongRunning},
      {"kubectl get pods", true, TaskType::LongRunning},
      {"watch ls", true, TaskType::LongRunning},
      {"tail -f log", true, TaskType::LongRunning},
      {"tail -n 5 log", true, TaskType::SimpleCommand},
      {" make", true, TaskType::SimpleCommand},  // no trimming
      {"npm install", true, TaskType::SimpleCommand},
      {"", true, TaskType::SimpleCommand},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandExecutor::classify_command(c.command, c.is_mutating), c.expected)
        << "'" << c.command << "' mutating=" << c.is_mutating;
  }
}

// Sets or removes SHELL for one scope.
class ShellVariable {
 public:
  // The old value is copied into a string because a later setenv or unsetenv may invalidate the
  // pointer getenv returned. A null value removes SHELL, which is a different case from setting it
  // to an empty string.
  explicit ShellVariable(const char* value) {
    if (const char* old = ::getenv("SHELL")) old_ = old;
    if (value) {
      ::setenv("SHELL", value, 1);
    } else {
      ::unsetenv("SHELL");
    }
  }
  // Runs also when a failed ASSERT leaves the test early, so the changed SHELL does not reach the
  // next test.
  ~ShellVariable() {
    if (old_) {
      ::setenv("SHELL", old_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }

 private:
  // Holds nothing when SHELL was unset at construction; the destructor then removes the variable
  // instead of setting it to an empty text.
  std::optional<std::string> old_;
};

TEST(ShellForCommand, IsReadFromTheEnvironmentAtEachCall) {
  struct Case {
    const char* value;
    std::string expected;
  };
  // An empty SHELL is returned as it stands. The fallback to /bin/bash is for an unset variable
  // and for a value like the one with byte 0xFF, which cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"/bin/zsh", "/bin/zsh"},
      {"", ""},
      {nullptr, "/bin/bash"},
      {"/bin/\xFF", "/bin/bash"},
  };
  for (const auto& c : cases) {
    ShellVariable shell(c.value);
    EXPECT_EQ(CommandExecutor::get_shell_for_command("ignored"), c.expected);
  }
}

// A real database, shadow repository and PTY manager on a temporary workspace.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zv-exec-XXXXXX").string();
    // mkdtemp writes the final name over the X's in the buffer it is given, so pattern has to be a
    // modifiable string.
    root_ = ::mkdtemp(pattern.data());
    // The workspace and the data directory are siblings, so the database and shadow repository
    // stay out of the workspace, which starts with no files; the before snapshot is therefore the
    // empty tree.
    fs::create_directories(root_ / "ws");
    fs::create_directories(root_ / "data");
    // Foreign keys off (the remote form), so no narrative rows are needed for windows.
    auto db = sqlite::create_shared_db(root_ / "data" / "zevirodev.db", true);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    db_ = *db;
    auto repo = ShadowRepository::init(root_ / "data" / "shadow");
    ASSERT_TRUE(repo.has_value()) << repo.error().display();
    snapshots_ = std::make_shared<SnapshotManager>(*repo, root_ / "ws", root_ / "data");
    slot_ = slot::create_shared_slot(5000);
    windows_ = std::make_shared<MutationWindowManager>(db_);
    queue_ = queue::create_shared_queue();
    pty_ = std::make_shared<PtyManager>();
    executor_ = std::make_shared<CommandExecutor>(pty_, slot_, queue_, windows_, snapshots_,
                                                  (root_ / "ws").string(),
                                                  std::make_shared<TraceRecorder>(db_, "env"));
  }
  void TearDown() override {
    executor_.reset();
    pty_.reset();
    db_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  ExecutionContext context() { return ExecutionContext{"run-1", std::nullopt}; }

  fs::path root_;
  std::shared_ptr<AsyncDb> db_;
  std::shared_ptr<SnapshotManager> snapshots_;
  std::shared_ptr<MutationSlot> slot_;
  std::shared_ptr<MutationWindowManager> windows_;
  std::shared_ptr<ExecutionQueue> queue_;
  std::shared_ptr<PtyManager> pty_;
  std::shared_ptr<CommandExecutor> executor_;
};

TEST_F(ExecutorTest, MutatingCommandIsBracketedAtItsStartAndQueued) {
  ShellVariable shell("/bin/sh");
  ExecuteRequest request = ExecuteRequest::make("make all; exit 0");
  auto result = executor_->execute(request, context());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->snapshot_before, std::optional<std::string>(kEmptyTree));
  // The slot is already free when execute returns, while the window stays active: the slot covers
  // the start of the command, not its whole run.
  EXPECT_FALSE(slot_->is_held());
  EXPECT_EQ(windows_->active_ids().size(), 1u);

  auto top = queue_->peek_pending();
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->id, result->execution_id);
  EXPECT_EQ(top->task_type, TaskType::LongRunning);
  EXPECT_EQ(top->command, std::optional<std::string>("make all; exit 0"));
  EXPECT_EQ(top->context.agent_run_id, "run-1");

  auto listed = pty_->list_sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, result->session_id);
  EXPECT_EQ(listed[0].shell, "/bin/sh");
  EXPECT_EQ(listed[0].cwd, (root_ / "ws").string());
  EXPECT_EQ(listed[0].cols, 80);
  EXPECT_EQ(listed[0].rows, 30);
}

TEST_F(ExecutorTest, NonMutatingCommandTouchesNeitherSlotNorWindows) {
  ShellVariable shell("/bin/sh");
  // With the slot taken by another run, a mutating command would time out here; success shows that
  // this one never waits for it.
  auto held = slot_->try_acquire("other", "run-2");
  ASSERT_TRUE(held.has_value());
  ExecuteRequest request = ExecuteRequest::make("exit 0");
  request.is_mutating = false;
  request.cols = 100;
  request.rows = 10;
  auto result = executor_->execute(request, context());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_FALSE(result->snapshot_before.has_value());
  EXPECT_TRUE(windows_->active_ids().empty());
  EXPECT_EQ(queue_->peek_pending()->task_type, TaskType::SimpleCommand);
  EXPECT_EQ(pty_->list_sessions().at(0).cols, 100);
}

TEST_F(ExecutorTest, HeldSlotTimesOutAndStartsNothing) {
  auto held = slot_->try_acquire("other", "run-2");
  ASSERT_TRUE(held.has_value());
  auto result = executor_->execute(ExecuteRequest::make("echo never"), context());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Mutation slot timeout after 5000ms");
  EXPECT_EQ(result.error().code(), -32011);
  EXPECT_TRUE(pty_->list_sessions().empty());
  EXPECT_EQ(queue_->status().pending, 0u);
  EXPECT_TRUE(windows_->active_ids().empty());
  EXPECT_EQ(slot_->holder_info()->execution_id, "other");
}

TEST_F(ExecutorTest, FailedSpawnKeepsTheWindowButQueuesNothing) {
  ShellVariable shell("/nonexistent");
  auto result = executor_->execute(ExecuteRequest::make("echo never"), context());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), -32040);
  EXPECT_FALSE(slot_->is_held());
  // The window is opened before the spawn and is not withdrawn when the spawn fails, whereas the
  // slot is released and no queue entry is left.
  EXPECT_EQ(windows_->active_ids().size(), 1u);
  EXPECT_EQ(queue_->status().pending, 0u);
  EXPECT_TRUE(pty_->list_sessions().empty());
}

TEST_F(ExecutorTest, NulByteInTheEnvironmentIsRefusedAtSpawn) {
  ShellVariable shell("/bin/sh");
  // The length 3 is needed: built from the bare literal, the string would end at the NUL and hold
  // just "a", which contains nothing to refuse.
  ExecuteRequest request =
      ExecuteRequest::make("exit 0").with_env({{"NAME", std::string("a\0b", 3)}});
  request.is_mutating = false;
  auto result = executor_->execute(request, context());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "PTY error: NUL byte in cwd or environment");
  EXPECT_EQ(queue_->status().pending, 0u);
}

TEST_F(ExecutorTest, SignalsWritesAndClosesGoToTheNamedSession) {
  ShellVariable shell("/bin/sh");
  const std::string id = "no-such-session";
  EXPECT_EQ(executor_->send_signal(id, ControlSignal::Interrupt).error().display(),
            "Session not found: no-such-session");
  EXPECT_EQ(executor_->write(id, "x").error().kind(), ZevirodevError::Kind::SessionNotFound);
  EXPECT_EQ(executor_->resize(id, 1, 1).error().kind(), ZevirodevError::Kind::SessionNotFound);
  EXPECT_EQ(executor_->close(id).error().kind(), ZevirodevError::Kind::SessionNotFound);

  // Without arguments cat waits for terminal input, so the session does not end by itself before
  // the signal is sent.
  ExecuteRequest request = ExecuteRequest::make("cat");
  request.is_mutating = false;
  auto result = executor_->execute(request, context());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_TRUE(executor_->send_signal(result->session_id, ControlSignal::Interrupt).has_value());
  EXPECT_TRUE(executor_->resize(result->session_id, 90, 20).has_value());
  EXPECT_TRUE(executor_->close(result->session_id).has_value());
  EXPECT_TRUE(pty_->list_sessions().empty());
}

}  // namespace
}  // namespace zv
