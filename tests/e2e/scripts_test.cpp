// The project's own scripts, run against stand-ins for the build tools: what they ask cmake to
// build, not the build itself.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/harness.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

void write_program(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(ScriptsTest, RunEngineBuildsOnlyTheEngine) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo / "scripts");
  for (const char* name : {"run-engine.sh", "setup.sh"}) {
    fs::copy_file(fs::path(ZV_SOURCE_DIR) / "scripts" / name, repo / "scripts" / name);
  }
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path log = dir.path() / "cmake.log";
  // cmake notes its arguments and, when asked to build, leaves an engine that echoes its own.
  write_program(bin / "cmake",
                "echo \"$*\" >> '" + log.string() +
                    "'\n"
                    "if [ \"$1\" = --build ]; then\n"
                    "  mkdir -p \"$2\"\n"
                    "  printf '#!/bin/sh\\necho engine \"$@\"\\n' > \"$2/ostrel-zevirodev\"\n"
                    "  chmod +x \"$2/ostrel-zevirodev\"\n"
                    "fi\n");
  write_program(bin / "dpkg-query", "printf 'install ok installed'\n");

  const std::string path = bin.string() + ":" + std::getenv("PATH");
  const CommandOutput out =
      run_program({"bash", (repo / "scripts/run-engine.sh").string(), "--workspace", "x"}, {}, {},
                  {{"PATH", path}});
  ASSERT_TRUE(out.status.ok()) << out.err;
  EXPECT_EQ(out.out, "engine --workspace x\n");
  std::ifstream in(log);
  std::string line;
  std::vector<std::string> builds;
  while (std::getline(in, line)) {
    if (line.starts_with("--build")) builds.push_back(line);
  }
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_NE(builds[0].find("--target ostrel-zevirodev"), std::string::npos) << builds[0];
}

}  // namespace
}  // namespace zv::e2e
