// Start-up guards through the engine binary: one engine per data directory, and a start that
// does not depend on the user's own git configuration.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/harness.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

bool answers(EngineProcess& engine) {
  return engine.request("fs_exists", {{"path", "."}}).contains("result");
}

TEST(StartupE2eTest, ASecondEngineOnTheSameDataDirectoryStopsAtOnce) {
  TempDir dir;
  EngineProcess first(EngineProcess::in_workspace(dir.path()));
  ASSERT_TRUE(answers(first));

  const CommandOutput second =
      run_engine({"--environment-id", "env-test", "--workspace", dir.path().string()}, {});
  EXPECT_TRUE(second.status.ok(1)) << second.err;
  EXPECT_NE(second.err.find("Error: "), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("Another engine is using the data directory " +
                            (dir.path() / ".ostrel").string()),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("ready"), std::string::npos) << second.err;
  EXPECT_TRUE(answers(first));

  // The lock goes with the engine, however it ends.
  first.close_stdin();
  EXPECT_TRUE(first.wait_exit().ok());
  EngineProcess third(EngineProcess::in_workspace(dir.path()));
  ASSERT_TRUE(answers(third));
  ::kill(third.pid(), SIGKILL);
  third.wait_exit();
  EngineProcess fourth(EngineProcess::in_workspace(dir.path()));
  EXPECT_TRUE(answers(fourth));
}

// A HOME that the engine may not read, as when another user's engine keeps the caller's HOME.
// As root every folder is readable, so the engine then runs as the unprivileged user.
TEST(StartupE2eTest, StartsAndSnapshotsWithAHomeItCannotRead) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path ws = dir.path() / "ws";
  fs::create_directories(home);
  fs::create_directories(ws);
  dir.write_file("ws/a.txt", "a");
  EngineOptions options = EngineProcess::in_workspace(ws, {"--remote"});
  options.env["HOME"] = home.string();
  if (::geteuid() == 0) {
    const uid_t nobody = 65534;
    ::chmod(dir.path().c_str(), 0711);
    ::chmod(home.c_str(), 0700);
    ::chown(ws.c_str(), nobody, nobody);
    ::chown((ws / "a.txt").c_str(), nobody, nobody);
    options.program = "setpriv";
    options.args.insert(options.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                               "--", ZV_ENGINE_BINARY});
    options.env["NO_COLOR"] = "1";
    options.env["OSTREL_LOG"] = std::nullopt;
  } else {
    ::chmod(home.c_str(), 0);
  }
  EngineProcess engine(std::move(options));
  const Json r = engine.request("createSnapshot", {{"agent_run_id", "run-1"}});
  ASSERT_TRUE(r.contains("result")) << r.dump() << "\n" << engine.stderr_text();
  EXPECT_NE(r["result"].value("tree_hash", ""), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  ::chmod(home.c_str(), 0700);
}

}  // namespace
}  // namespace zv::e2e
