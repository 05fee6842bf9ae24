// The narrative end-to-end tests' engine: a fresh workspace, the real binary, and helpers that
// create the narrative records and look at the database with the real sqlite3.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.hpp"
#include "support/json_keys.hpp"

namespace zv::e2e {

inline constexpr std::string_view kDbTime =
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)";
inline const std::string kMasked = "Execute returned results - did you mean to call query?";

using testing_support::keys_of;

class NarrativeEngine : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    engine_.reset();
    std::vector<std::string> args = {"--workspace", dir_.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    engine_ = std::make_unique<EngineProcess>(EngineProcess::in_workspace(dir_.path(), args));
    // The first answer proves start-up is over: the database, its schema and the engine's own
    // environment row are in place.
    ASSERT_TRUE(call("fs_exists", {{"path", "."}}).contains("result"));
  }
  void stop() {
    engine_->close_stdin();
    EXPECT_TRUE(engine_->wait_exit().ok());
    engine_.reset();
  }

  std::filesystem::path db() const { return dir_.path() / ".ostrel" / "zevirodev.db"; }
  std::string q(const std::string& sql) { return sqlite(db(), sql); }
  Json call(std::string_view method, const Json& params = Json()) {
    return engine_->request(method, params);
  }
  Json result(std::string_view method, const Json& params = Json()) {
    return expect_result(*engine_, method, params);
  }
  std::string objective() { return result("create_objective", {{"description", "d"}})["id"]; }
  std::string thread(const std::string& objective_id, const std::string& name = "t") {
    return result("create_thread", {{"objective_id", objective_id}, {"name", name}})["id"];
  }
  std::string agent_run(const std::string& thread_id) {
    return result("create_agent_run", {{"thread_id", thread_id}, {"agent_name", "agent"}})["id"];
  }
  Json write(const std::string& path, const std::string& run) {
    return call("fs_write",
                {{"path", path}, {"content", "hi"}, {"context", {{"agent_run_id", run}}}});
  }

  TempDir dir_;
  std::unique_ptr<EngineProcess> engine_;
};

}  // namespace zv::e2e
