#include "fs/resolved_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fs/posix_files.hpp"
#include "support/temp_dir.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

// A tree with a folder "data" to guard, links into it and around it, and a folder outside.
class ResolvedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "data" / "inner");
    fs::create_directories(root_ / "sub" / "deep");
    fs::create_directories(root_ / "other");
    std::ofstream(root_ / "data" / "db") << "db";
    std::ofstream(root_ / "file") << "f";
    std::ofstream(root_ / "target.txt") << "old";
    fs::create_directory_symlink("sub", root_ / "to-sub");
    fs::create_directory_symlink("../other", root_ / "sub" / "up-other");
    fs::create_directory_symlink(outside_.path(), root_ / "abs-out");
    fs::create_symlink("target.txt", root_ / "last-link");
    fs::create_symlink("created.txt", root_ / "dangling-file");
    fs::create_symlink("nowhere/deeper", root_ / "dangling-dir");
    fs::create_symlink("loop-b", root_ / "loop-a");
    fs::create_symlink("loop-a", root_ / "loop-b");
    fs::create_directory_symlink("data", root_ / "to-data");
    fs::create_symlink("data/db", root_ / "to-db");
    fs::create_directory_symlink(root_ / "data" / "inner", root_ / "to-inner-abs");
    fs::create_directory_symlink("../data", root_ / "sub" / "up-data");
    fs::create_symlink("data-missing", root_ / "dangling");
    // A link whose ".." climbs from where it really leads (inside data/inner), not from sub.
    fs::create_directory_symlink(root_ / "data" / "inner", root_ / "sub" / "in-inner");
    auto identity = dir_identity(root_ / "data");
    ASSERT_TRUE(identity.has_value());
    data_ = *identity;
  }

  static std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  static VoidResult write(const fs::path& path, std::string_view bytes) {
    const ResolvedPath at = ZV_TRY(resolve_to_write(path, std::nullopt));
    return posix_files::write_file(at, path, bytes);
  }

  testing_support::TempDir dir_;
  testing_support::TempDir outside_;
  const fs::path root_ = dir_.path();
  DirIdentity data_{};
};

TEST_F(ResolvedPathTest, WritesLandWhereTheKernelResolvesThePath) {
  struct Case {
    std::string path;
    fs::path lands;
  };
  const Case cases[] = {
      {"sub/../new.txt", root_ / "new.txt"},
      {"made/../made.txt", root_ / "made.txt"},  // "made" is made first, as mkdir -p would
      {"to-sub/a.txt", root_ / "sub" / "a.txt"},
      {"sub/up-other/b.txt", root_ / "other" / "b.txt"},
      // The link's ".." climbs from where it leads (other), not from sub.
      {"sub/up-other/../c.txt", root_ / "c.txt"},
      {"abs-out/d.txt", outside_.path() / "d.txt"},
      {"last-link", root_ / "target.txt"},
      {"dangling-file", root_ / "created.txt"},
      {"n1/n2/e.txt", root_ / "n1" / "n2" / "e.txt"},
      {"sub/deep/../../f.txt", root_ / "f.txt"},
  };
  for (const auto& c : cases) {
    const fs::path path = root_ / c.path;
    auto at = resolve_to_write(path, data_);
    ASSERT_TRUE(at.has_value()) << c.path << ": " << at.error().display();
    EXPECT_FALSE(at->guarded) << c.path;
    ASSERT_TRUE(posix_files::write_file(*at, path, c.path).has_value()) << c.path;
    EXPECT_EQ(content(c.lands), c.path);
  }
  EXPECT_TRUE(fs::is_symlink(root_ / "last-link"));
  EXPECT_TRUE(fs::is_directory(root_ / "made"));
  // An absolute path through the root's own "..".
  const fs::path via_root = fs::path("/..") / root_.relative_path() / "g.txt";
  ASSERT_TRUE(write(via_root, "g").has_value());
  EXPECT_EQ(content(root_ / "g.txt"), "g");
}

// The texts a client sees are those the same change made by path gives.
TEST_F(ResolvedPathTest, FailuresCarryTheErrnoOfTheSameChangeByPath) {
  const auto make_folders = [](const fs::path& path) -> VoidResult {
    ZV_TRY(resolve_to_make_folders(path, std::nullopt));
    return {};
  };
  const auto remove = [](const fs::path& path) -> VoidResult {
    const ResolvedPath at = ZV_TRY(resolve_to_remove(path, std::nullopt));
    return posix_files::remove_file(at);
  };
  const std::string not_dir = "IO error: Not a directory (os error 20)";
  const std::string is_dir = "IO error: Is a directory (os error 21)";
  const std::string exists = "IO error: File exists (os error 17)";
  const std::string missing = "IO error: No such file or directory (os error 2)";
  struct Case {
    const char* what;
    VoidResult result;
    std::string message;
  };
  const Case cases[] = {
      {"write sub", write(root_ / "sub", "x"), is_dir},
      {"write to-sub", write(root_ / "to-sub", "x"), is_dir},
      {"write sub/..", write(root_ / "sub/..", "x"), is_dir},
      {"write newdir/", write(root_ / "newdir/", "x"), is_dir},
      {"write file/", write(root_ / "file/", "x"), exists},
      {"write file/x", write(root_ / "file/x", "x"), exists},
      {"write file/x/y", write(root_ / "file/x/y", "x"), not_dir},
      {"write dangling-dir", write(root_ / "dangling-dir", "x"), missing},
      {"write dangling-dir/x", write(root_ / "dangling-dir/x", "x"), exists},
      {"write loop-a", write(root_ / "loop-a", "x"),
       "IO error: Too many levels of symbolic links (os error 40)"},
      {"mkdir file", make_folders(root_ / "file"), exists},
      {"mkdir file/a/b", make_folders(root_ / "file/a/b"), not_dir},
      {"mkdir dangling-dir", make_folders(root_ / "dangling-dir"), exists},
      {"unlink sub", remove(root_ / "sub"), is_dir},
      {"unlink sub/", remove(root_ / "sub/"), is_dir},
      {"unlink sub/.", remove(root_ / "sub/."), is_dir},
      {"unlink file/", remove(root_ / "file/"), not_dir},
      {"unlink file/x", remove(root_ / "file/x"), not_dir},
      {"unlink missing", remove(root_ / "missing"), missing},
      {"unlink missing/x", remove(root_ / "missing/x"), missing},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(c.result.error().display(), c.message) << c.what;
  }
  // The folders on the way are made before the write finds a folder, as before.
  EXPECT_TRUE(fs::is_directory(root_ / "newdir"));
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  EXPECT_TRUE(fs::is_directory(root_ / "sub"));
  EXPECT_EQ(content(root_ / "file"), "f");
}

// Judged by the identity of the folder reached, however the path gets there; nothing is made in
// the guarded folder; an entry to remove is judged where it stands.
TEST_F(ResolvedPathTest, TheGuardedFolderIsKnownByIdentityAndNothingIsMadeInIt) {
  struct Case {
    const char* path;
    bool guarded;
  };
  const Case writes[] = {
      {"data/db", true},     {"to-data/db", true},          {"to-db", true},
      {"sub/../data", true}, {"to-data/new/x", true},       {"sub/up-other/../data/x", true},
      {"data/../x", false},  {"data/inner/../../y", false},
  };
  for (const auto& c : writes) {
    auto at = resolve_to_write(root_ / c.path, data_);
    ASSERT_TRUE(at.has_value()) << c.path << ": " << at.error().display();
    EXPECT_EQ(at->guarded, c.guarded) << "write " << c.path;
  }
  const Case folders[] = {{"to-data/made/deeper", true}, {"data", true}, {"sub/made", false}};
  for (const auto& c : folders) {
    auto at = resolve_to_make_folders(root_ / c.path, data_);
    ASSERT_TRUE(at.has_value()) << c.path << ": " << at.error().display();
    EXPECT_EQ(at->guarded, c.guarded) << "mkdir " << c.path;
  }
  EXPECT_FALSE(fs::exists(root_ / "data" / "new"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "made"));
  EXPECT_TRUE(fs::is_directory(root_ / "sub" / "made"));
  const Case removals[] = {
      {"data/db", true}, {"to-data/db", true}, {"to-db", false}, {"to-data", false}};
  for (const auto& c : removals) {
    auto at = resolve_to_remove(root_ / c.path, data_);
    ASSERT_TRUE(at.has_value()) << c.path << ": " << at.error().display();
    EXPECT_EQ(at->guarded, c.guarded) << "unlink " << c.path;
  }
  auto link = resolve_to_remove(root_ / "to-data", data_);
  ASSERT_TRUE(link.has_value());
  EXPECT_NE(*link->entry_identity(), data_);  // the link itself, not the folder it names
}

// A look that makes nothing judges where a change would land as the kernel would resolve it,
// missing folders taken as those the change would make.
TEST_F(ResolvedPathTest, ALookJudgesWhereAChangeWouldLandWithoutMakingAnything) {
  struct Case {
    const char* path;
    bool follow_last;
    bool inside;
  };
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
    EXPECT_EQ(look_up(root_ / c.path, data_, c.follow_last).guarded, c.inside)
        << c.path << (c.follow_last ? "" : " (last not followed)");
  }
  // Absolute roads in, including one through the root's "..".
  EXPECT_TRUE(look_up("/.." / root_.relative_path() / "data", data_, true).guarded);
  EXPECT_TRUE(look_up(root_ / "sub/../../" / root_.filename() / "data/x", data_, true).guarded);
  EXPECT_FALSE(look_up(std::string(root_ / "data") + std::string("\0x", 2), data_, true).guarded);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "new"));
}

// A look lands on the folder holding the last name and lets the kernel follow a link there, so
// it finds what stat() of the path finds, past PATH_MAX too.
TEST_F(ResolvedPathTest, ALookFindsWhatStatOfThePathFinds) {
  using posix_files::FileKind;
  std::string deep = "n";
  for (int i = 0; i < 50; ++i) deep += "/" + std::string(100, static_cast<char>('a' + i % 26));
  ASSERT_TRUE(resolve_to_make_folders(root_ / deep, std::nullopt).has_value());
  ASSERT_TRUE(write(root_ / deep / "f.txt", "f").has_value());
  ASSERT_GT((root_ / deep).native().size(), 5000u);
  struct Case {
    std::string path;
    FileKind kind;
  };
  const Case cases[] = {
      {"file", FileKind::Regular},
      {"file/", FileKind::Missing},
      {"sub", FileKind::Directory},
      {"sub/", FileKind::Directory},
      {"to-sub", FileKind::Directory},
      {"sub/up-other/../file", FileKind::Regular},
      {"last-link", FileKind::Regular},
      {"dangling-file", FileKind::Missing},
      {"dangling-dir/x", FileKind::Missing},
      {"loop-a", FileKind::Missing},
      {"missing/x", FileKind::Missing},
      {"file/x", FileKind::Missing},
      {".", FileKind::Directory},
      {deep, FileKind::Directory},
      {deep + "/f.txt", FileKind::Regular},
      {deep + "/..", FileKind::Directory},
  };
  for (const auto& c : cases) {
    const LookedUp looked = look_up(root_ / c.path, std::nullopt, true);
    const FileKind kind = looked.at ? posix_files::kind_of(*looked.at) : FileKind::Missing;
    EXPECT_EQ(kind, c.kind) << c.path.substr(0, 80);
    // The same path as the reads take it: whole by the kernel, or its folders walked first.
    const auto path = look_path(root_ / c.path);
    EXPECT_EQ(path ? posix_files::kind_of(*path) : FileKind::Missing, c.kind)
        << "look_path " << c.path.substr(0, 80);
  }
  // Wherever the cut between the folders walked and the rest falls (slashes added early in the
  // path move it through a whole folder name and a run of slashes), both meet on the same file.
  for (std::size_t pad = 0; pad <= 101; ++pad) {
    const std::string padded = "n" + std::string(pad + 1, '/') + deep.substr(2) + "/f.txt";
    const auto path = look_path(root_ / padded);
    ASSERT_TRUE(path.has_value()) << pad << ": " << path.error().display();
    EXPECT_EQ(posix_files::kind_of(*path), FileKind::Regular) << pad;
  }
  const LookedUp file = look_up(root_ / deep / "f.txt", std::nullopt, true);
  ASSERT_TRUE(file.at.has_value());
  EXPECT_EQ(posix_files::read_entry(*file.at, "f.txt", 10, posix_files::LastLink::Follow).value(),
            "f");
}

// Once resolved, a folder on the way swapped for a link into the guarded folder redirects
// neither the write nor the removal.
TEST_F(ResolvedPathTest, ASwapAfterTheResolutionRedirectsNothing) {
  std::ofstream(root_ / "sub" / "deep" / "victim") << "v";
  std::ofstream(root_ / "data" / "victim") << "keep";
  auto write_at = resolve_to_write(root_ / "sub/deep/db", data_);
  auto remove_at = resolve_to_remove(root_ / "sub/deep/victim", data_);
  ASSERT_TRUE(write_at.has_value() && remove_at.has_value());
  fs::rename(root_ / "sub", root_ / "sub-old");
  fs::create_directory_symlink("data", root_ / "sub");
  fs::create_directory_symlink(".", root_ / "data" / "deep");  // sub/deep/db is data/db now

  ASSERT_TRUE(posix_files::write_file(*write_at, root_ / "sub/deep/db", "new").has_value());
  ASSERT_TRUE(posix_files::remove_file(*remove_at).has_value());
  EXPECT_EQ(content(root_ / "data" / "db"), "db");
  EXPECT_EQ(content(root_ / "data" / "victim"), "keep");
  EXPECT_EQ(content(root_ / "sub-old" / "deep" / "db"), "new");
  EXPECT_FALSE(fs::exists(root_ / "sub-old" / "deep" / "victim"));
}

}  // namespace
}  // namespace zv
