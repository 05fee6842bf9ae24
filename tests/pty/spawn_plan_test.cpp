/*
 * Checks how a request to start a child becomes a plan: the child's environment, the login shell,
 * the program's path, the working directory and the errors each step can give. The helpers are
 * tested on their own first, then make_spawn_plan as the whole built on the same rules. Tests that
 * need files make their own TempDir, so they share nothing on disk. Failures are compared by errno
 * or by their full display text.
 */
#include "process/spawn_plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

using testing_support::TempDir;

void write_file(const fs::path& path, mode_t mode) {
  // The unnamed stream closes at the end of this statement, so the text is on disk before chmod
  // runs. Unlike a mode given at creation, chmod's mode is not reduced by the umask.
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

TEST(ChildEnvironment, TermComesLastAndClientEntriesReplaceBase) {
  EnvMap base = {{"HOME", "/home/x"}, {"TERM", "dumb"}, {"SHELL", "/bin/zsh"}};
  // HOME is in both maps and the client's /h wins. TERM is in both too, yet neither dumb nor vt100
  // survives the fixed value. SHELL follows the second argument and not the base's /bin/zsh.
  EnvMap env = child_environment(base, "/bin/sh", {{"TERM", "vt100"}, {"ZV", "1"}, {"HOME", "/h"}});
  EXPECT_EQ(env.at("TERM"), "xterm-256color");
  EXPECT_EQ(env.at("SHELL"), "/bin/sh");
  EXPECT_EQ(env.at("ZV"), "1");
  EXPECT_EQ(env.at("HOME"), "/h");
  EXPECT_EQ(env.count("COLUMNS") + env.count("LINES"), 0u);
}

TEST(ChildEnvironment, LoginShellIsAnExecutableOrTheDefault) {
  std::string shell = login_shell_or_default();
  // The shell differs between machines, so the test pins just that the current user may execute
  // it.
  EXPECT_EQ(::access(shell.c_str(), X_OK), 0) << shell;
}

TEST(ResolveProgram, ChecksPathsAndSearchesBareNames) {
  TempDir dir;
  write_file(dir.path() / "runnable", 0755);
  write_file(dir.path() / "plain", 0644);
  fs::create_directory(dir.path() / "folder");
  // The first entry does not exist, so finding a bare name shows that the search goes on past an
  // unusable directory.
  const std::string search = "/nonexistent-dir:" + dir.path().string();

  struct Case {
    std::string program;
    int expected_errno;  // 0: found
    std::string expected_path;
  };
  // The folder gives EACCES although directories normally carry execute bits, so an execute check
  // alone would not be enough. An empty program name counts as not found.
  const Case cases[] = {
      {(dir.path() / "runnable").string(), 0, (dir.path() / "runnable").string()},
      {(dir.path() / "missing").string(), ENOENT, ""},
      {(dir.path() / "folder").string(), EACCES, ""},
      {"runnable", 0, (dir.path() / "runnable").string()},
      {"missing", ENOENT, ""},
      {"", ENOENT, ""},
  };
  for (const auto& c : cases) {
    auto got = resolve_program(c.program, search);
    if (c.expected_errno == 0) {
      ASSERT_TRUE(got.has_value()) << c.program;
      EXPECT_EQ(*got, c.expected_path);
    } else {
      ASSERT_FALSE(got.has_value()) << c.program;
      EXPECT_EQ(got.error().io().os_code, c.expected_errno) << c.program;
    }
  }
  // Permission checks can answer differently for the superuser, so the 0644 file is tried just for
  // ordinary users.
  if (::geteuid() != 0) {
    auto plain = resolve_program((dir.path() / "plain").string(), search);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().io().os_code, EACCES);
  }
}

TEST(ChooseWorkingDir, FallsBackToHome) {
  TempDir dir;
  EXPECT_EQ(choose_working_dir(dir.path().string(), {{"HOME", "/h"}}), dir.path().string());
  EXPECT_EQ(choose_working_dir((dir.path() / "gone").string(), {{"HOME", "/h"}}), "/h");
  // With neither a directory nor a HOME there must still be some answer; which one is left open.
  EXPECT_FALSE(choose_working_dir("", {}).empty());
}

TEST(NamesDirectory, OnlyAnExistingDirectoryOrALinkToOne) {
  TempDir dir;
  write_file(dir.path() / "file", 0644);
  // The link points back at the temporary directory, so a true answer requires following it.
  fs::create_directory_symlink(dir.path(), dir.path() / "link");
  const std::string d = dir.path().string();
  EXPECT_TRUE(names_directory(d));
  EXPECT_TRUE(names_directory(d + "/link"));
  // The length 2 keeps the NUL byte in the last path. Read as a C string that path would end at
  // the NUL and name the existing directory, so it has to be refused explicitly.
  for (const std::string& path :
       {d + "/file", d + "/gone", std::string(), d + std::string("\0x", 2)}) {
    EXPECT_FALSE(names_directory(path)) << path;
  }
}

TEST(MakeSpawnPlan, RefuseKeepsTheGivenWorkingDirectory) {
  auto plan =
      make_spawn_plan("/bin/sh", "/nonexistent/dir", {{"HOME", "/h"}}, MissingWorkingDir::Refuse);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_EQ(plan->working_dir, "/nonexistent/dir");
  // Refuse still rejects an empty directory, though it accepts a missing one above. The two spaces
  // in the message are where the empty name was put.
  auto empty = make_spawn_plan("/bin/sh", "", {{"HOME", "/h"}}, MissingWorkingDir::Refuse);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(),
            "PTY error: Unable to spawn /bin/sh in  (No such file or directory (os error 2))");
}

TEST(MakeSpawnPlan, RefusesNulBytesBeforeAnythingRuns) {
  // The explicit length keeps all three bytes; without it the string would end at "a".
  const std::string with_nul("a\0b", 3);
  struct Case {
    std::string cwd;
    EnvMap env;
  };
  const Case cases[] = {
      {"/tmp" + with_nul, {}},
      {"/tmp", {{with_nul, "v"}}},
      {"/tmp", {{"NAME", with_nul}}},
  };
  for (const auto& c : cases) {
    auto plan = make_spawn_plan("/bin/sh", c.cwd, c.env);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().display(), "PTY error: NUL byte in cwd or environment");
  }
}

TEST(MakeSpawnPlan, MissingProgramNamesTheProgramAndTheOsError) {
  auto plan = make_spawn_plan("/nonexistent", "/tmp", {});
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().code(), -32040);
  EXPECT_EQ(plan.error().display(),
            "PTY error: Unable to spawn /nonexistent because it doesn't exist on the filesystem or "
            "is not executable (No such file or directory (os error 2))");
}

TEST(MakeSpawnPlan, BareShellIsFoundAlongThePathOfTheChildEnvironment) {
  // The search path comes from the map passed here. Systems keep sh in either directory, so both
  // are accepted, while program stays as the caller wrote it.
  auto plan = make_spawn_plan("sh", "/tmp", {{"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_TRUE(plan->program_path == "/usr/bin/sh" || plan->program_path == "/bin/sh");
  EXPECT_EQ(plan->program, "sh");
  EXPECT_EQ(plan->working_dir, "/tmp");
}

}  // namespace
}  // namespace zv
