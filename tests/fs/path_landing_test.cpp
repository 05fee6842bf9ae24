/*
 * Checks where a path really leads on a live directory tree, comparing file identities and not
 * path text. The fixture builds the tree in a temporary directory and records the identity of its
 * data folder before a test body runs. One test feeds lands_in_dir a table of paths that reach or
 * miss that folder through dots, links, loops and missing names. The other takes the identities
 * entries_on_path gives for one winding path and looks for entries that must and must not be among
 * them.
 */
#include "fs/path_landing.hpp"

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
class PathLanding : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "data" / "inner");
    fs::create_directories(root_ / "sub" / "deep");
    std::ofstream(root_ / "data" / "db") << "db";
    std::ofstream(root_ / "file") << "f";
    fs::create_directory_symlink("data", root_ / "to-data");
    fs::create_directory_symlink(root_ / "data" / "inner", root_ / "to-inner-abs");
    // A relative target is read from the folder holding the link, so this one climbs out of sub to
    // reach data.
    fs::create_directory_symlink("../data", root_ / "sub" / "up-data");
    fs::create_symlink("data/db", root_ / "to-db");
    fs::create_symlink("data-missing", root_ / "dangling");
    // Creating a link doesn't check its target, so loop-a can name loop-b before that exists.
    fs::create_symlink("loop-b", root_ / "loop-a");
    fs::create_symlink("loop-a", root_ / "loop-b");
    // A link whose ".." climbs from where it really leads (inside data/inner), not from sub.
    fs::create_directory_symlink(root_ / "data" / "inner", root_ / "sub" / "in-inner");
    auto identity = dir_identity(root_ / "data");
    ASSERT_TRUE(identity.has_value());
    data_ = *identity;
  }
  testing_support::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  const fs::path root_ = dir_.path();
  DirIdentity data_{};
};

TEST_F(PathLanding, ResolvesDotsAndLinksAsTheKernelWould) {
  struct Case {
    const char* path;
    bool follow_last;
    bool inside;
  };
  // Missing names count as folders: in "sub/missing/more/../../../data" the three climbs undo
  // more, missing and sub, and data is then entered from the root. "data2/x" and "dat" would trip
  // a comparison by text prefix.
  const Case cases[] = {
      {"data", true, true},
      {"data/", true, true},
      {"data/db", true, true},
      {"data/new/deeper/x", true, true},
      {"./data/./inner/.", true, true},
      {"sub/../data/x", true, true},
      {"missing/../data/x", true, true},
      {"sub/missing/more/../../../data", true, true},
      {"data/../file", true, false},
      {"data/inner/../../sub", true, false},
      {"to-data/x", true, true},
      {"to-data", true, true},
      {"to-data", false, false},  // the link itself, as unlink sees it
      {"to-db", true, true},
      {"to-db", false, false},
      {"to-inner-abs/../db", true, true},
      {"sub/up-data/db", true, true},
      {"sub/in-inner/../db", true, true},
      {"sub/in-inner/../../file", true, false},
      {"sub/deep/../../to-data/inner", true, true},
      {"data2/x", true, false},
      {"dat", true, false},
      {"file", true, false},
      {"dangling", true, false},
      {"loop-a/x", true, false},  // the kernel refuses it (ELOOP)
      {"../../../../../../../..", true, false},
      {"sub/deep/../../../../../../..", true, false},
  };
  for (const auto& c : cases) {
    // Joining with / does not normalise, so the dots reach the function intact.
    EXPECT_EQ(lands_in_dir(root_ / c.path, data_, c.follow_last), c.inside)
        << c.path << (c.follow_last ? "" : " (last not followed)");
  }
  // Absolute roads in, including one through the root's "..".
  EXPECT_TRUE(lands_in_dir("/.." / root_.relative_path() / "data", data_, true));
  // Climbs to the parent of root_, then comes back down by the root's own name.
  EXPECT_TRUE(lands_in_dir(root_ / "sub/../../" / root_.filename() / "data/x", data_, true));
  // The explicit length 2 keeps the NUL byte; cut at it, the path would name data itself and
  // wrongly match.
  EXPECT_FALSE(lands_in_dir(std::string(root_ / "data") + std::string("\0x", 2), data_, true));
}

// Every entry the road passes, links and folders climbed out of included, and nothing beside it.
TEST_F(PathLanding, EntriesOnPathAreTheLinksAndFoldersTheRoadPasses) {
  // With stat, to-data and data would share one identity, and the link could not be told from its
  // target.
  const auto identity = [](const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return DirIdentity::of(st);
  };
  // The road goes down to sub/deep, climbs twice back to root_, then follows to-data into data and
  // on to inner.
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
