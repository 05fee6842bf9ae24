/*
 * Checks how a Config gets its defaults from a workspace and the environment, and how
 * ensure_directories builds the data directory on disk. The shell test changes SHELL through
 * ScopedEnv, and the disk tests work inside the directory that TempTree makes and removes, so
 * neither leaves its changes to later tests.
 */
#include "config.hpp"
#include "support/full_match.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace zv {
namespace {

// Sets a variable for the lifetime of the object, or removes it when value is null. The old value
// is copied first, since setenv may invalidate what getenv returned. A disengaged old_ means that
// the variable was not set, and the destructor then removes it again instead of leaving it empty.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // buffer. It returns that same buffer, which root_ copies before the string is destroyed.
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-config-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST(Config, TheDataDirectoryIsTheWorkspacesOstrelByDefault) {
  const Config config = Config::with_workspace("/w");
  EXPECT_EQ(config.data_dir, "/w/.ostrel");
  EXPECT_FALSE(config.data_dir_named);
}

TEST(Config, DefaultShellComesFromTheEnvironment) {
  struct Case {
    const char* value;
    std::string shell;
  };
  // Unset and empty differ: without SHELL the shell is /bin/bash, with an empty SHELL it is empty.
  // The byte 0xff never occurs in UTF-8, and a value holding it falls back to /bin/bash too.
  for (const Case& c : {Case{nullptr, "/bin/bash"}, Case{"", ""}, Case{"/bin/zsh", "/bin/zsh"},
                        Case{"/bin/\xff", "/bin/bash"}}) {
    ScopedEnv shell("SHELL", c.value);
    EXPECT_EQ(Config::defaults().shell, c.shell);
  }
}

TEST(Config, EnvironmentIdsAreFreshAndShaped) {
  constexpr std::string_view shape = "env-[0-9a-f]{8}";
  const auto a = config::default_environment_id();
  const auto b = config::default_environment_id();
  EXPECT_TRUE(testing_support::full_match(a, shape)) << a;
  EXPECT_TRUE(testing_support::full_match(b, shape)) << b;
  EXPECT_NE(a, b);
}

TEST_F(TempTree, EnsureDirectoriesCreatesTheTreeAndAcceptsAnExistingOne) {
  Config config = Config::with_workspace(root_);
  config.data_dir = root_ / "deep" / "data";
  const auto dir = config.ensure_directories();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->real_path, std::filesystem::canonical(config.data_dir));
  EXPECT_TRUE(std::filesystem::is_directory(dir->path_of(kShadowFolder)));
  EXPECT_TRUE(std::filesystem::is_directory(dir->path_of(kArchivesFolder)));
  // The file marks the first tree, so its survival shows that the second call did not recreate the
  // folder.
  std::ofstream(dir->path_of(kShadowFolder) / "keep") << "x";
  ASSERT_TRUE(config.ensure_directories());
  EXPECT_TRUE(std::filesystem::exists(dir->path_of(kShadowFolder) / "keep"));
}

TEST_F(TempTree, EnsureDirectoriesStopsAtTheFirstFailureWithTheOsError) {
  std::ofstream(root_ / "file") << "x";
  Config config = Config::with_workspace(root_);
  // A regular file stands where a parent directory is needed, which makes the system answer
  // ENOTDIR.
  config.data_dir = root_ / "file" / "data";
  auto outcome = config.ensure_directories();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ZevirodevError::Kind::Io);
  EXPECT_EQ(outcome.error().display(), "IO error: Not a directory (os error 20)");
  EXPECT_FALSE(std::filesystem::exists(root_ / "shadow"));
}

// The data directory holds every version of every file: when the engine makes it, it is the
// owner's alone. Folders on the way, those inside it, and a data directory that already exists
// keep their modes.
TEST_F(TempTree, AFreshDataDirectoryIsPrivate) {
  // A fixed umask makes the expected modes independent of the caller's: 0777 without the bits of
  // 022 is 0755. It applies to the whole process, so the old one is put back at the end.
  const mode_t old_umask = ::umask(022);
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the permission, set-id and sticky bits and drops the file type.
    return st.st_mode & 07777;
  };
  Config config = Config::with_workspace(root_);
  config.data_dir = root_ / "deep" / "data";
  ASSERT_TRUE(config.ensure_directories());
  EXPECT_EQ(mode_of(config.data_dir), 0700u);
  EXPECT_EQ(mode_of(root_ / "deep"), 0755u);
  EXPECT_EQ(mode_of(config.data_dir / kShadowFolder), 0755u);
  EXPECT_EQ(mode_of(config.data_dir / kArchivesFolder), 0755u);

  config.data_dir = root_ / "existing";
  std::filesystem::create_directories(config.data_dir);
  ASSERT_TRUE(config.ensure_directories());
  EXPECT_EQ(mode_of(config.data_dir), 0755u);
  ::umask(old_umask);
}

}  // namespace
}  // namespace zv
