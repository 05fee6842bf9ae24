/*
 * Checks the queue methods offered over RPC: reading the status, cancelling a task and
 * force-releasing the mutation slot. The fixture gives each test its own queue and slot and shares
 * both with QueueMethods, so a test can change them directly and read the effect in the JSON
 * answer, or call a method and look at the slot. Warnings are checked by pointing standard error
 * at a temporary file.
 */
#include "rpc/methods/queue_methods.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "execution/queue.hpp"
#include "logging.hpp"
#include "mutation/slot.hpp"

namespace zv {
namespace {

// Sends standard error to a file for one scope and hands back what was written.
class CapturedStderr {
 public:
  CapturedStderr() {
    // This must be a writable array, because mkstemp replaces the X characters with the real
    // suffix; path_ is copied after that.
    char path[] = "/tmp/zv-stderr-XXXXXX";
    int fd = ::mkstemp(path);
    path_ = path;
    // The duplicate keeps the original stream reachable once descriptor 2 points at the file.
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() {
    restore();
    ::unlink(path_.c_str());
  }
  std::string text() {
    // Reading ends the capture, so later output goes to the original stream again.
    restore();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void restore() {
    // -1 marks the stream as already restored. Without it the destructor, running after text(),
    // would close the same number twice, and by then it could belong to another file.
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::string path_;
  int saved_ = -1;
};

TEST(ForceReleaseMessage, ShowsTheReasonInItsDebugForm) {
  struct Case {
    std::optional<std::string> reason;
    std::string expected;
  };
  // None and Some("") keep an absent reason apart from an empty one. Quotes, backslashes and
  // newlines are escaped, so the message stays on one line.
  const std::vector<Case> cases = {
      {std::nullopt, "Force released mutation slot. Reason: None"},
      {"stuck", "Force released mutation slot. Reason: Some(\"stuck\")"},
      {"a \"b\" \\ c\nd", "Force released mutation slot. Reason: Some(\"a \\\"b\\\" \\\\ c\\nd\")"},
      {"", "Force released mutation slot. Reason: Some(\"\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(force_release_message(c.reason), c.expected);
}

class QueueMethodsTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so queue and slot must stay above methods, which
  // is built from them.
  std::shared_ptr<ExecutionQueue> queue = queue::create_shared_queue();
  std::shared_ptr<MutationSlot> slot = slot::create_shared_slot(5000);
  QueueMethods methods{queue, slot};
};

TEST_F(QueueMethodsTest, StatusShowsTheHolderWhileTheSlotIsHeld) {
  auto guard = slot->try_acquire("exec-1", "run-1");
  ASSERT_TRUE(guard.has_value());
  // The task is queued but never started, hence pending 1 and running 0 below.
  queue->enqueue(QueueTask::make(TaskType::SimpleCommand, ExecutionContext{"run-1", std::nullopt}));
  // A bare string is accepted, so the status does not depend on its params.
  auto status = methods.get_status(Json("ignored"));
  ASSERT_TRUE(status.has_value());
  const Json& s = *status;
  EXPECT_EQ(s["pending"], 1);
  EXPECT_EQ(s["running"], 0);
  EXPECT_EQ(s["running_tasks"], Json::array());
  EXPECT_EQ(s["mutation_slot"]["is_held"], true);
  EXPECT_EQ(s["mutation_slot"]["is_timed_out"], false);
  EXPECT_EQ(s["mutation_slot"]["max_hold_ms"], 5000);
  const Json& holder = s["mutation_slot"]["holder"];
  EXPECT_EQ(holder["agent_run_id"], "run-1");
  EXPECT_EQ(holder["execution_id"], "exec-1");
  // The elapsed time cannot be predicted, so just its type is checked.
  EXPECT_TRUE(holder["held_for_ms"].is_number_unsigned());
  EXPECT_EQ(holder.size(), 3u);
}

TEST_F(QueueMethodsTest, ForceReleaseOfAHeldSlotFreesItAndLogsAWarning) {
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("OSTREL_LOG");
  // The environment is set first so that logging starts with it in effect.
  logging::init_logging("info");
  auto guard = slot->try_acquire("exec-1", "run-1");
  ASSERT_TRUE(guard.has_value());

  CapturedStderr captured;
  auto result = methods.force_release(Json{{"reason", "stuck \"job\""}});
  // text() also puts standard error back, so the second capture below saves the original stream
  // and not this file.
  std::string log = captured.text();
  ASSERT_TRUE(result.has_value());
  // The previous holder is reported by its execution id, not its run id.
  EXPECT_EQ(*result, Json({{"previous_holder", "exec-1"}, {"success", true}, {"was_held", true}}));
  // The slot is free although guard is still in scope, so the release does not wait for the
  // holder.
  EXPECT_FALSE(slot->is_held());
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("ostrel_zevirodev::rpc::methods::queue: Force released mutation slot. "
                     "Reason: Some(\"stuck \\\"job\\\"\")"),
            std::string::npos)
      << log;

  // A free slot: nothing changes and nothing is logged.
  CapturedStderr quiet;
  // In the array form the first value is the reason, and null means none. Releasing a free slot
  // still counts as success; was_held tells the two cases apart.
  auto again = methods.force_release(Json::array({nullptr}));
  EXPECT_EQ(quiet.text(), "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, Json({{"previous_holder", nullptr}, {"success", true}, {"was_held", false}}));
}

TEST_F(QueueMethodsTest, ParamsMustBeAnObjectOrAnArray) {
  struct Case {
    Json params;
    std::string message;
  };
  const std::vector<Case> cancel_cases = {
      {nullptr, "JSON error: invalid type: null, expected struct Params"},
      {Json::object(), "JSON error: missing field `task_id`"},
      {Json{{"task_id", 5}}, "JSON error: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cancel_cases) {
    auto r = methods.cancel_task(c.params);
    ASSERT_FALSE(r.has_value()) << c.params.dump();
    EXPECT_EQ(r.error().code(), -32700);
    EXPECT_EQ(r.error().display(), c.message);
  }
  auto null_release = methods.force_release(nullptr);
  ASSERT_FALSE(null_release.has_value());
  EXPECT_EQ(null_release.error().display(),
            "JSON error: invalid type: null, expected struct Params");
  // An unknown task is no error but an answer with success false, and the extra member is ignored.
  EXPECT_EQ(methods.cancel_task(Json{{"task_id", "t"}, {"extra", 1}})->at("success"), false);
}

}  // namespace
}  // namespace zv
