/*
 * Checks that text written under a temporary name in a folder appears under its final name only
 * through a commit, and that nothing stays behind otherwise. The tests write through the pending
 * path with an ordinary stream, then compare contents and the folder's listing after the pending
 * object has gone out of scope.
 */
#include "util/pending_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/full_match.hpp"
#include "support/temp_dir.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

struct PendingFileFolder {
  testing_support::TempDir dir;
  // Initialised from `dir`, which must stay declared above it because members are built in
  // declaration order.
  const fs::path& path = dir.path();
  // Directory iteration has no fixed order, so comparing this list with a literal is dependable
  // only while the folder holds at most one entry.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(path)) found.push_back(e.path().filename());
    return found;
  }
  std::string read(const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST(PendingFile, TheFinalNameGetsTheWholeFileOnlyOnCommit) {
  PendingFileFolder folder;
  const fs::path final_path = folder.path / "x.tar.gz";
  std::ofstream(final_path) << "earlier";
  {
    PendingFile pending(folder.path);
    EXPECT_TRUE(testing_support::full_match(
        pending.path().filename().string(),
        "\\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.tmp"));
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // the commit.
    std::ofstream(pending.path()) << "new";
    EXPECT_EQ(folder.read(final_path), "earlier");
    ASSERT_TRUE(pending.commit(final_path));
  }
  EXPECT_EQ(folder.read(final_path), "new");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"x.tar.gz"});
}

TEST(PendingFile, AFileNeverCommittedOrThatCannotBeRenamedIsRemoved) {
  PendingFileFolder folder;
  {
    PendingFile pending(folder.path);
    std::ofstream(pending.path()) << "part";
  }
  EXPECT_TRUE(folder.names().empty());
  // A directory cannot be replaced by renaming a file over it, which makes the commit below fail.
  fs::create_directories(folder.path / "taken" / "inside");
  {
    PendingFile pending(folder.path);
    std::ofstream(pending.path()) << "whole";
    const VoidResult committed = pending.commit(folder.path / "taken");
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().code(), -32000);
  }
  EXPECT_EQ(folder.names(), std::vector<std::string>{"taken"});
  // Nothing written at all: nothing to commit, nothing left.
  PendingFile never(folder.path);
  EXPECT_FALSE(never.commit(folder.path / "y"));
  EXPECT_FALSE(fs::exists(folder.path / "y"));
}

}  // namespace
}  // namespace zv
