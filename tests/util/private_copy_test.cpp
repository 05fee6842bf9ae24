#include "util/private_copy.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

// The file has no name in its folder, reads back what was written to it, and a folder that does
// not exist fails.
TEST(PrivateFile, HasNoNameAndHoldsWhatIsWritten) {
  testing_support::TempDir dir;
  const fs::path folder = dir.path() / "copies";
  fs::create_directories(folder);
  auto file = private_file(folder);
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_TRUE(fs::is_empty(folder));
  ASSERT_EQ(::write(file->get(), "kept", 4), 4);
  char back[8] = {};
  ASSERT_EQ(::pread(file->get(), back, sizeof back, 0), 4);
  EXPECT_EQ(std::string(back, 4), "kept");
  EXPECT_FALSE(private_file(dir.path() / "missing"));
}

// A folder named through a link at its name is not used: the link may lead anywhere.
TEST(PrivateFile, IsNotMadeThroughALinkedFolder) {
  testing_support::TempDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "copies");
  EXPECT_FALSE(private_file(dir.path() / "copies"));
  EXPECT_TRUE(private_file(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace zv
