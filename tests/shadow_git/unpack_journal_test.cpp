#include "shadow_git/unpack_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "shadow_fixture.hpp"
#include "shadow_git/beneath_walk.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

UnpackJournal::Folder journal_folder(const std::vector<std::string>& names) {
  return UnpackJournal::folder_of(names);
}

// Putting back goes on past a step that fails (a folder it made that someone else wrote into
// meanwhile): the file moved aside comes back and what else was made goes, and the failure is
// reported.
TEST(UnpackJournal, PuttingBackGoesOnPastAStepThatFails) {
  testing::TempDir dir;
  const fs::path root_path = dir.path() / "w";
  write_file(root_path / "notes.txt", "the user's notes");
  auto root = BeneathRoot::open(root_path.string(), {});
  ASSERT_TRUE(root);
  UnpackJournal journal;
  const auto top = journal_folder({});
  ASSERT_EQ(journal.set_aside(root->fd(), top, "notes.txt"), 0);
  EXPECT_FALSE(fs::exists(root_path / "notes.txt"));
  write_file(root_path / "notes.txt", "the archive's notes");
  journal.made(top, "notes.txt", false);
  fs::create_directory(root_path / "made");
  journal.made(top, "made", true);
  write_file(root_path / "made/new.txt", "new");
  journal.made(journal_folder({"made"}), "new.txt", false);
  write_file(root_path / "made/someone-else.txt", "not the unpack's");

  const VoidResult put_back = journal.put_back(*root);
  ASSERT_FALSE(put_back);
  EXPECT_EQ(put_back.error().display(), "IO error: Directory not empty (os error 39)");
  EXPECT_EQ(read_file(root_path / "notes.txt"), "the user's notes");
  EXPECT_FALSE(fs::exists(root_path / "made/new.txt"));
  EXPECT_TRUE(fs::exists(root_path / "made/someone-else.txt"));
  EXPECT_TRUE(journal.empty());
}

}  // namespace
}  // namespace zv
