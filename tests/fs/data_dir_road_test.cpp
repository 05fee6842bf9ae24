#include "fs/data_dir_road.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

// A workspace holding a data directory "data", and links into it and around it.
class DataDirRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "data" / "inner");
    fs::create_directories(root_ / "sub" / "deep");
    std::ofstream(root_ / "data" / "db") << "db";
    std::ofstream(root_ / "file") << "f";
    fs::create_directory_symlink("data", root_ / "to-data");
    fs::create_directory_symlink(root_ / "data" / "inner", root_ / "to-inner-abs");
    fs::create_directory_symlink("../data", root_ / "sub" / "up-data");
    fs::create_symlink("data/db", root_ / "to-db");
    fs::create_symlink("data-missing", root_ / "dangling");
    fs::create_symlink("loop-b", root_ / "loop-a");
    fs::create_symlink("loop-a", root_ / "loop-b");
    // A link whose ".." climbs from where it really leads (inside data/inner), not from sub.
    fs::create_directory_symlink(root_ / "data" / "inner", root_ / "sub" / "in-inner");
    auto identity = dir_identity(root_ / "data");
    ASSERT_TRUE(identity.has_value());
    data_ = *identity;
  }
  testing_support::TempDir dir_;
  const fs::path root_ = dir_.path();
  DirIdentity data_{};
};

// Every entry the road passes, links and folders climbed out of included, and nothing beside it.
TEST_F(DataDirRoad, EntriesOnPathAreTheLinksAndFoldersTheRoadPasses) {
  const auto identity = [](const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return DirIdentity::of(st);
  };
  const auto road = entries_on_path(root_ / "sub/deep/../../to-data/inner");
  const auto on_road = [&](const fs::path& p) {
    return std::find(road.begin(), road.end(), identity(p)) != road.end();
  };
  for (const fs::path& p : {fs::path("/"), root_, root_ / "sub", root_ / "sub/deep",
                            root_ / "to-data", root_ / "data", root_ / "data/inner"}) {
    EXPECT_TRUE(on_road(p)) << p;
  }
  for (const fs::path& p : {root_ / "file", root_ / "data/db", root_ / "to-db"}) {
    EXPECT_FALSE(on_road(p)) << p;
  }
}

}  // namespace
}  // namespace zv
