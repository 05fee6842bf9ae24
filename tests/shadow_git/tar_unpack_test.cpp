#include "shadow_git/tar_unpack.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "shadow_fixture.hpp"
#include "shadow_git/unpack_recovery.hpp"
#include "support/inode_flag.hpp"
#include "tar_fixture.hpp"
#include "util/file_replacement.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TarEntry;
using testing::write_file;

class TarUnpackTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(ws()); }
  fs::path ws() const { return dir.path() / "w"; }
  fs::path archive() const { return dir.path() / "a.tar.gz"; }

  VoidResult unpack(const std::vector<TarEntry>& entries, bool workspace = false) {
    testing::write_tar_gz(archive(), entries);
    UnpackOptions options;
    options.workspace = workspace;
    if (workspace) options.data_dir = dir_identity(ws() / ".ostrel");
    return unpack_tar_gz(archive(), ws(), options);
  }

  static bool exists(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }
  // The links below the workspace that the kernel resolves to a place outside it.
  std::vector<std::string> links_leading_outside() const {
    std::vector<std::string> found;
    const std::string root = fs::canonical(ws()).string();
    for (const auto& e : fs::recursive_directory_iterator(ws())) {
      if (!e.is_symlink()) continue;
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(e.path().c_str(), nullptr),
                                                       &std::free);
      const std::string target = real ? real.get() : "";
      if (real && target != root && target.rfind(root + "/", 0) != 0) {
        found.push_back(e.path().lexically_relative(ws()).string() + " -> " + target);
      }
    }
    return found;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  static long mtime_of(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
  }

  // Every file below the workspace: its permission bits, modification time (to the nanosecond),
  // size and a hash of its bytes.
  std::map<std::string, std::string> files_state() const {
    std::map<std::string, std::string> state;
    for (const auto& e : fs::recursive_directory_iterator(ws())) {
      if (e.is_directory()) continue;
      struct stat st;
      ::lstat(e.path().c_str(), &st);
      const std::string bytes = read_file(e.path());
      state[e.path().lexically_relative(ws()).string()] = fmt::format(
          "mode {:o} time {}.{} size {} hash {:x}", st.st_mode & 07777, st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, bytes.size(), std::hash<std::string>{}(bytes));
    }
    return state;
  }
  // A workspace holding the user's own notes.txt (not the archive's) and a file the archive
  // does not name, each with a time of its own.
  void write_users_files() const {
    fs::remove_all(ws());
    write_file(ws() / "notes.txt", "the user's notes\n");
    write_file(ws() / "keep.txt", "kept");
    ::chmod((ws() / "notes.txt").c_str(), 0600);
    const struct timespec t[2] = {{1600000000, 5}, {1600000000, 5}};
    for (const char* name : {"notes.txt", "keep.txt"}) {
      ::utimensat(AT_FDCWD, (ws() / name).c_str(), t, 0);
    }
  }
  // Unpacks `archive()` as an import does: checked first, through a copy in `scratch()`.
  // With `journal`, the steps are journaled there as an import journals them.
  VoidResult unpack_checked(const std::optional<fs::path>& journal = std::nullopt) const {
    return unpack_checked_archive(ZV_TRY(check_archive()), journal);
  }
  Result<CheckedArchive> check_archive() const {
    fs::create_directories(scratch());
    const OpenedArchive opened = ZV_TRY(OpenedArchive::open(archive()));
    return check_tar_gz(opened, ws(), workspace_options(), scratch());
  }
  VoidResult unpack_checked_archive(CheckedArchive checked, const std::optional<fs::path>& journal,
                                    std::function<void()> appended = {}) const {
    std::optional<KeptJournal> kept;
    if (journal)
      kept = KeptJournal{ZV_TRY(JournalPlace::at(*journal)), "snap", "tree", std::move(appended)};
    return unpack_checked_tar_gz(std::move(checked), ws(), workspace_options(), "by hand", kept);
  }
  UnpackOptions workspace_options() const {
    UnpackOptions options;
    options.workspace = true;
    options.data_dir = dir_identity(ws() / ".ostrel");
    return options;
  }
  fs::path scratch() const { return dir.path() / "scratch"; }

  testing::TempDir dir;
};

// Text that deflate shrinks but not to nothing, so an archive has a body worth damaging.
std::string unpack_test_text(std::size_t size) {
  std::string out;
  std::uint32_t x = 7;
  while (out.size() < size) {
    x = x * 1664525u + 1013904223u;
    out += std::to_string(x >> 20) + static_cast<char>('a' + (x >> 28)) + '\n';
  }
  out.resize(size);
  return out;
}

// notes.txt first, so an unpack that wrote as it read would have replaced it before any later
// damage was found.
std::vector<TarEntry> users_notes_archive() {
  return {{.name = "notes.txt", .data = "the archive's notes\n"},
          {.name = "big.txt", .data = unpack_test_text(200'000)},
          {.name = "sub/new.txt", .data = "new"}};
}

TEST_F(TarUnpackTest, FilesGetTheArchivesBytesModeAndTimeAndOthersStay) {
  write_file(ws() / "keep.txt", "keep");
  write_file(ws() / "a.txt", "old");
  ::chmod((ws() / "a.txt").c_str(), 0755);
  ASSERT_TRUE(unpack({{.name = "a.txt", .data = "new"},
                      {.name = "sub/deep/b.txt", .data = "b", .mode = 04755, .mtime = 1700000000},
                      {.name = "fifo", .type = '6'},
                      {.name = "odd", .type = 'Z', .data = "z"}}));
  EXPECT_EQ(read_file(ws() / "keep.txt"), "keep");
  EXPECT_EQ(read_file(ws() / "a.txt"), "new");
  EXPECT_EQ(mode_of(ws() / "a.txt"), 0644u);
  EXPECT_EQ(mtime_of(ws() / "a.txt"), 1);  // time 0 is set as 1 s
  EXPECT_EQ(read_file(ws() / "sub/deep/b.txt"), "b");
  EXPECT_EQ(mode_of(ws() / "sub/deep/b.txt"), 0755u);  // no set-id bits
  EXPECT_EQ(mtime_of(ws() / "sub/deep/b.txt"), 1700000000);
  // Unknown kinds become regular files.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ws() / "fifo")));
  EXPECT_EQ(read_file(ws() / "odd"), "z");
}

TEST_F(TarUnpackTest, PathsLoseRootAndDotsAndClimbingEntriesAreSkipped) {
  ASSERT_TRUE(unpack({{.name = "../e1", .data = "x"},
                      {.name = "a/../e2", .data = "x"},
                      {.name = "/abs.txt", .data = "abs"},
                      {.name = "./dot/./ok.txt", .data = "ok"},
                      {.name = "./", .type = '5'},
                      {.name = "/", .data = "x"}}));
  EXPECT_FALSE(exists(dir.path() / "e1"));
  EXPECT_FALSE(exists(ws() / "e2"));
  EXPECT_FALSE(exists(ws() / "a"));
  EXPECT_FALSE(exists(ws() / "x"));
  EXPECT_EQ(read_file(ws() / "abs.txt"), "abs");
  EXPECT_EQ(read_file(ws() / "dot/ok.txt"), "ok");
}

TEST_F(TarUnpackTest, ALinkOutOfTheDestinationStopsTheUnpack) {
  // The sibling "w2" shares the destination's name as a prefix: containment is by component.
  fs::create_directories(dir.path() / "w2");
  fs::create_directory_symlink("../w2", ws() / "sib");
  auto result = unpack({{.name = "first.txt", .data = "1"},
                        {.name = "sib/x.txt", .data = "x"},
                        {.name = "last.txt", .data = "l"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), -32000);
  EXPECT_NE(result.error().display().find("sib/x.txt"), std::string::npos)
      << result.error().display();
  EXPECT_FALSE(exists(dir.path() / "w2/x.txt"));
  EXPECT_TRUE(exists(ws() / "first.txt"));
  EXPECT_FALSE(exists(ws() / "last.txt"));
}

TEST_F(TarUnpackTest, ALinkThatStaysInsideIsFollowed) {
  fs::create_directories(ws() / "real");
  fs::create_directory_symlink("real", ws() / "alias");
  ASSERT_TRUE(unpack({{.name = "alias/x.txt", .data = "x"}}));
  EXPECT_EQ(read_file(ws() / "real/x.txt"), "x");
}

TEST_F(TarUnpackTest, EntriesReplaceLinksNeverTheirTargets) {
  write_file(dir.path() / "outside.txt", "outside");
  fs::create_symlink(dir.path() / "outside.txt", ws() / "f");
  fs::create_symlink(dir.path() / "outside.txt", ws() / "l");
  ASSERT_TRUE(unpack({{.name = "f", .data = "file"}, {.name = "l", .type = '2', .link = "f"}}));
  EXPECT_EQ(read_file(dir.path() / "outside.txt"), "outside");
  EXPECT_EQ(read_file(ws() / "f"), "file");
  EXPECT_EQ(fs::read_symlink(ws() / "l"), "f");
  EXPECT_EQ(mtime_of(ws() / "l"), 1);
}

TEST_F(TarUnpackTest, SymbolicLinksThatLeaveTheDestinationAreSkipped) {
  ASSERT_TRUE(unpack({{.name = "abs", .type = '2', .link = "/etc/passwd"},
                      {.name = "up", .type = '2', .link = "../../x"},
                      {.name = "d/up", .type = '2', .link = "../../x"},
                      {.name = "d/in", .type = '2', .link = "../d/./x"},
                      {.name = "top", .type = '2', .link = "d/.."}}));
  EXPECT_FALSE(exists(ws() / "abs"));
  EXPECT_FALSE(exists(ws() / "up"));
  EXPECT_FALSE(exists(ws() / "d/up"));
  EXPECT_EQ(fs::read_symlink(ws() / "d/in"), "../d/./x");
  EXPECT_EQ(fs::read_symlink(ws() / "top"), "d/..");
  auto empty = unpack({{.name = "e", .type = '2', .link = ""}});
  EXPECT_FALSE(empty);
}

TEST_F(TarUnpackTest, WorkspaceDestinationsKeepTheRepositoryAndDataFolders) {
  write_file(ws() / ".ostrel/zevirodev.db", "db");
  write_file(ws() / ".git/config", "cfg");
  const std::vector<TarEntry> entries = {
      {.name = ".git/hooks/post-commit", .data = "evil"},
      {.name = "sub/.GIT./config", .data = "evil"},
      {.name = "GIT~1/x", .data = "evil"},
      {.name = ".ostrel/zevirodev.db", .data = "evil"},
      {.name = ".ostrel/new/x", .data = "evil"},
      {.name = ".ostrel", .type = '5', .mode = 0700},
      {.name = "abs", .type = '2', .link = "/etc/passwd"},
      {.name = "up", .type = '2', .link = "../../x"},
      {.name = "g", .type = '2', .link = ".git/hooks"},
      {.name = "d", .type = '2', .link = ".ostrel"},
      {.name = "dd", .type = '2', .link = "sub/../.ostrel/zevirodev.db"},
      {.name = "h", .type = '1', .link = ".ostrel/zevirodev.db"},
      {.name = "ok.txt", .data = "ok"},
      {.name = "in", .type = '2', .link = "ok.txt"},
  };
  ASSERT_TRUE(unpack(entries, true));
  EXPECT_EQ(read_file(ws() / ".ostrel/zevirodev.db"), "db");
  EXPECT_FALSE(exists(ws() / ".ostrel/new"));
  EXPECT_NE(mode_of(ws() / ".ostrel"), 0700u);
  EXPECT_FALSE(exists(ws() / ".git/hooks"));
  EXPECT_FALSE(exists(ws() / "sub/.GIT./config"));
  EXPECT_FALSE(exists(ws() / "GIT~1"));
  for (const char* skipped : {"abs", "up", "g", "d", "dd", "h"}) {
    EXPECT_FALSE(exists(ws() / skipped)) << skipped;
  }
  EXPECT_EQ(read_file(ws() / "ok.txt"), "ok");
  EXPECT_EQ(fs::read_symlink(ws() / "in"), "ok.txt");
}

TEST_F(TarUnpackTest, WorkspaceLinksIntoTheProtectedFoldersDoNotLeadEntriesThere) {
  write_file(ws() / ".ostrel/zevirodev.db", "db");
  fs::create_directories(ws() / ".git/hooks");
  fs::create_directory_symlink(".git/hooks", ws() / "hooks");
  fs::create_directory_symlink(".ostrel", ws() / "data");
  ASSERT_TRUE(unpack({{.name = "hooks/post-commit", .data = "evil"},
                      {.name = "data/zevirodev.db", .data = "evil"},
                      {.name = "data/x/y", .data = "evil"}},
                     true));
  EXPECT_FALSE(exists(ws() / ".git/hooks/post-commit"));
  EXPECT_EQ(read_file(ws() / ".ostrel/zevirodev.db"), "db");
  EXPECT_FALSE(exists(ws() / ".ostrel/x"));
}

TEST_F(TarUnpackTest, OtherDestinationsTakeEveryName) {
  ASSERT_TRUE(unpack({{.name = ".git/config", .data = "c"}, {.name = ".ostrel/x", .data = "x"}}));
  EXPECT_EQ(read_file(ws() / ".git/config"), "c");
  EXPECT_EQ(read_file(ws() / ".ostrel/x"), "x");
}

TEST_F(TarUnpackTest, DirectoriesComeLastDeepestFirst) {
  fs::create_directories(ws() / "kept");
  // A read-only directory listed before its file: the file is still written, then the modes.
  ASSERT_TRUE(unpack({{.name = "ro/", .type = '5', .mode = 0555},
                      {.name = "ro/inner", .type = '5', .mode = 0500},
                      {.name = "ro/f.txt", .data = "f"},
                      {.name = "kept", .type = '5', .mode = 0700},
                      {.name = "plain/", .mode = 0750}}));
  EXPECT_EQ(read_file(ws() / "ro/f.txt"), "f");
  EXPECT_EQ(mode_of(ws() / "ro"), 0555u);
  EXPECT_EQ(mode_of(ws() / "ro/inner"), 0500u);
  EXPECT_EQ(mode_of(ws() / "kept"), 0700u);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(ws() / "plain")));
  EXPECT_EQ(mode_of(ws() / "plain"), 0750u);
}

TEST_F(TarUnpackTest, WhatCannotBeReplacedFailsTheUnpack) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  };
  fs::create_directories(dir.path() / "target");
  ::chmod((dir.path() / "target").c_str(), 0755);
  fs::create_directory_symlink(dir.path() / "target", ws() / "dlink");
  fs::create_directories(ws() / "adir");
  write_file(ws() / "afile", "f");
  const Case cases[] = {
      {"a file over a directory", {{.name = "adir", .data = "x"}}},
      {"a link over a directory", {{.name = "adir", .type = '2', .link = "afile"}}},
      {"a directory over a link", {{.name = "dlink", .type = '5', .mode = 0700}}},
      {"a directory over a file", {{.name = "afile", .type = '5'}}},
      {"a file below a file", {{.name = "afile/x", .data = "x"}}},
      {"a hard link over a file", {{.name = "afile", .type = '1', .link = "afile"}}},
      {"a hard link climbing out", {{.name = "h", .type = '1', .link = "../x"}}},
      {"a hard link to nothing", {{.name = "h", .type = '1', .link = "missing"}}},
      {"a hard link to a directory", {{.name = "h", .type = '1', .link = "adir"}}},
      {"a hard link through a link out", {{.name = "h", .type = '1', .link = "dlink"}}},
  };
  for (const auto& c : cases) {
    auto result = unpack(c.entries);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().code(), -32000) << c.what;
  }
  EXPECT_EQ(mode_of(dir.path() / "target"), 0755u);
  EXPECT_EQ(read_file(ws() / "afile"), "f");
}

TEST_F(TarUnpackTest, HardLinksShareTheSourceInsideTheDestination) {
  ASSERT_TRUE(unpack(
      {{.name = "src.txt", .data = "s"}, {.name = "dir/h", .type = '1', .link = "./src.txt"}}));
  struct stat a, b;
  ASSERT_EQ(::stat((ws() / "src.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat((ws() / "dir/h").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(TarUnpackTest, ExtensionRecordsAreConsumed) {
  const std::string long_path = std::string(120, 'p') + "/f.txt";
  const std::string pax_record = " path=pax/named.txt\n";
  const std::string pax = std::to_string(pax_record.size() + 2) + pax_record;
  std::string tar = testing::tar_header(
      {.name = "././@LongLink", .type = 'L', .data = std::string(long_path.size() + 1, 'x')});
  tar += long_path + '\0';
  tar.append((512 - (long_path.size() + 1) % 512) % 512, '\0');
  auto rest = testing::tar_bytes({{.name = "short", .data = "long"},
                                  {.name = "PaxHeader", .type = 'x', .data = pax},
                                  {.name = "ignored", .data = "pax"}});
  testing::write_gzip(archive(), tar + rest);
  ASSERT_TRUE(unpack_tar_gz(archive(), ws(), {}));
  EXPECT_EQ(read_file(ws() / long_path), "long");
  EXPECT_EQ(read_file(ws() / "pax/named.txt"), "pax");
  EXPECT_FALSE(exists(ws() / "short"));
  EXPECT_FALSE(exists(ws() / "PaxHeader"));
  EXPECT_FALSE(exists(ws() / "ignored"));
}

TEST_F(TarUnpackTest, InputThatIsNotACompleteGzipTarFails) {
  const std::string tar = testing::tar_bytes({{.name = "a.txt", .data = "a"}});
  testing::write_gzip(dir.path() / "full.gz", tar);
  const std::string full = read_file(dir.path() / "full.gz");
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain text", "hello, not an archive\n"},
      {"a plain tar", tar},
      {"an empty file", ""},
      {"a cut gzip stream", full.substr(0, full.size() / 2)},
  };
  for (const auto& c : cases) {
    write_file(archive(), c.bytes);
    auto result = unpack_tar_gz(archive(), ws(), {});
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().code(), -32000) << c.what;
  }
  EXPECT_FALSE(exists(ws() / "a.txt"));
  testing::write_gzip(archive(), "not a tar at all, but gzip");
  EXPECT_FALSE(unpack_tar_gz(archive(), ws(), {}));
  EXPECT_FALSE(unpack_tar_gz(dir.path() / "missing.tar.gz", ws(), {}));
}

// The member is read to its end after the tar stream's last block. The tar stream here is
// exactly 1 MiB and its compressed data ends at a multiple of 64 KiB of the file, so a reader
// that takes either in pieces of a power of two up to that reaches the tar stream's end with
// nothing of the trailer read.
TEST_F(TarUnpackTest, AMemberThatEndsEarlyOrHasAWrongTrailerFails) {
  const std::string tar =
      testing::tar_bytes({{.name = "a.bin", .data = std::string((1 << 20) - 1536, 'a')}});
  ASSERT_EQ(tar.size(), 1u << 20);
  const std::string full = testing::gzip_data_ending_at(tar, 1 << 16);
  ASSERT_EQ((full.size() - 8) % (1 << 16), 0u);
  std::string bad_crc = full;
  bad_crc[full.size() - 8] ^= 0x40;
  std::string bad_length = full;
  bad_length[full.size() - 1] ^= 0x01;
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"no final block", testing::zlib_gzip(tar, Z_SYNC_FLUSH),
       "IO error: unexpected end of gzip data"},
      {"no trailer", full.substr(0, full.size() - 8), "IO error: unexpected end of gzip data"},
      {"half a trailer", full.substr(0, full.size() - 4), "IO error: unexpected end of gzip data"},
      {"a wrong CRC-32", bad_crc, "IO error: incorrect data check"},
      {"a wrong length", bad_length, "IO error: incorrect length check"},
  };
  for (const auto& c : cases) {
    write_file(archive(), c.bytes);
    auto result = unpack_tar_gz(archive(), ws(), {});
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().display(), c.message) << c.what;
  }
  write_file(archive(), full);
  EXPECT_TRUE(unpack_tar_gz(archive(), ws(), {}));
}

TEST_F(TarUnpackTest, AFileLargerThanTheSpaceLeftFailsBeforeItsFirstByte) {
  constexpr unsigned long long kTenTiB = 10ULL << 40;
  std::string first = testing::tar_bytes({{.name = "first.txt", .data = "1"}});
  first.resize(first.size() - 1024);
  struct Case {
    const char* what;
    std::string tar;
  };
  const Case cases[] = {
      {"a sparse file", first + testing::tar_sparse_entry("big", kTenTiB) + std::string(1024, 0)},
      // The bytes stop long before the claimed size, as a gzip bomb's would not.
      {"a file whose data never comes in full",
       first + testing::tar_claiming_header("big", kTenTiB) + std::string(64 * 1024, 0)},
  };
  for (const auto& c : cases) {
    fs::remove_all(ws());
    testing::write_gzip(archive(), c.tar);
    auto result = unpack_tar_gz(archive(), ws(), {});
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().display(), "IO error: No space left on device (os error 28)")
        << c.what;
    EXPECT_FALSE(exists(ws() / "big")) << c.what;
    EXPECT_EQ(read_file(ws() / "first.txt"), "1") << c.what;
  }
  // A sparse file that fits is written at its full size.
  testing::write_gzip(archive(),
                      testing::tar_sparse_entry("small", 1 << 20) + std::string(1024, 0));
  ASSERT_TRUE(unpack_tar_gz(archive(), ws(), {}));
  EXPECT_EQ(fs::file_size(ws() / "small"), 1u << 20);
}

TEST_F(TarUnpackTest, LinksAreResolvedAgainstWhatIsOnDisk) {
  write_file(dir.path() / "outside.txt", "outside");
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    bool completes = true;
  };
  const Case cases[] = {
      // Each link looks inside by its words, but "b" is resolved first and climbs for real.
      {"a chain of links",
       {{.name = "a/b", .type = '2', .link = ".."},
        {.name = "a/c1", .type = '2', .link = "b/.."},
        {.name = "a/c2", .type = '2', .link = "c1/.."},
        {.name = "a/c3", .type = '2', .link = "c2/.."},
        {.name = "a/c4", .type = '2', .link = "c3/.."}}},
      {"a link on the way replaced afterwards",
       {{.name = "a/s", .type = '2', .link = "."},
        {.name = "a/l", .type = '2', .link = "s/.."},
        {.name = "a/s", .type = '2', .link = ".."}}},
      {"a dangling link whose missing part comes later",
       {{.name = "a/l", .type = '2', .link = "m/../.."},
        {.name = "a/m", .type = '2', .link = "."}}},
      {"a link replaced on the way, then a failing entry",
       {{.name = "a/s", .type = '2', .link = "."},
        {.name = "a/l", .type = '2', .link = "s/.."},
        {.name = "a/s", .type = '2', .link = ".."},
        {.name = "a", .data = "a file over a folder"}},
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(ws());
    fs::create_directories(ws());
    EXPECT_EQ(unpack(c.entries).has_value(), c.completes) << c.what;
    EXPECT_EQ(links_leading_outside(), std::vector<std::string>()) << c.what;
    EXPECT_EQ(read_file(dir.path() / "outside.txt"), "outside") << c.what;
  }
  // What stays inside is made as before.
  fs::remove_all(ws());
  fs::create_directories(ws());
  ASSERT_TRUE(unpack(cases[0].entries));
  EXPECT_EQ(fs::read_symlink(ws() / "a/b"), "..");
  EXPECT_FALSE(exists(ws() / "a/c1"));
}

TEST_F(TarUnpackTest, ADeepEntryIsWalkedFolderByFolder) {
  std::string deep;
  for (int i = 0; i < 1500; ++i) deep += "d/";
  const std::vector<TarEntry> entries = {{.name = deep + "f.txt", .data = "f"},
                                         {.name = "x/" + deep + "g.txt", .data = "g"}};
  testing::write_tar_gz(archive(), entries);
  auto unpacking =
      std::async(std::launch::async, [&] { return unpack_tar_gz(archive(), ws(), {}); });
  // A bound that only a hang reaches.
  ASSERT_EQ(unpacking.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(unpacking.get());
  EXPECT_EQ(read_file(ws() / (deep + "f.txt")), "f");
  EXPECT_EQ(read_file(ws() / ("x/" + deep + "g.txt")), "g");
}

TEST_F(TarUnpackTest, LinksClimbingOutOfADeepFolderKeepTheirContainment) {
  // Every target climbs the whole depth back to the top before it names anything.
  constexpr int kDepth = 1300;
  std::string deep;
  std::string up;
  for (int i = 0; i < kDepth; ++i) {
    deep += "d/";
    up += "../";
  }
  write_file(dir.path() / "outside.txt", "outside");
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    std::vector<std::string> made;     // left in place with the archive's target
    std::vector<std::string> skipped;  // never made, or removed afterwards
    bool workspace = false;
  };
  const Case cases[] = {
      {"links back to the top",
       {{.name = "sub/x", .data = "x"},
        {.name = deep + "up0", .type = '2', .link = up + "sub"},
        {.name = deep + "up1", .type = '2', .link = up + "sub/x"},
        {.name = deep + "up2", .type = '2', .link = up + "missing/../sub"}},
       {"up0", "up1", "up2"},
       {}},
      {"one climb too many",
       {{.name = deep + "out", .type = '2', .link = up + "../w/sub"}},
       {},
       {"out"}},
      {"a climb through a link that leads to the top",
       {{.name = deep + "top", .type = '2', .link = up},
        {.name = deep + "out", .type = '2', .link = "top/../outside.txt"}},
       {"top"},
       {"out"}},
      {"a link on the way replaced afterwards",
       {{.name = deep + "s", .type = '2', .link = "."},
        {.name = deep + "l", .type = '2', .link = "s/" + up + "x"},
        {.name = deep + "s", .type = '2', .link = ".."}},
       {"s"},
       {"l"}},
      {"the protected folders of a workspace",
       {{.name = deep + "data", .type = '2', .link = up + ".ostrel"},
        {.name = deep + "hooks", .type = '2', .link = up + ".git/hooks"},
        {.name = deep + "aliased", .type = '2', .link = up + "alias/new"},
        {.name = deep + "ok", .type = '2', .link = up + "ok.txt"}},
       {"ok"},
       {"data", "hooks", "aliased"},
       true},
  };
  for (const auto& c : cases) {
    fs::remove_all(ws());
    fs::create_directories(ws() / ".ostrel");
    fs::create_directories(ws() / ".git/hooks");
    fs::create_directory_symlink(".ostrel", ws() / "alias");
    ASSERT_TRUE(unpack(c.entries, c.workspace)) << c.what;
    for (const auto& name : c.made) {
      const auto entry = std::find_if(c.entries.rbegin(), c.entries.rend(),
                                      [&](const TarEntry& e) { return e.name == deep + name; });
      ASSERT_TRUE(exists(ws() / deep / name)) << c.what << ": " << name;
      EXPECT_EQ(fs::read_symlink(ws() / deep / name).string(), entry->link)
          << c.what << ": " << name;
    }
    for (const auto& name : c.skipped) {
      EXPECT_FALSE(exists(ws() / deep / name)) << c.what << ": " << name;
    }
    EXPECT_EQ(links_leading_outside(), std::vector<std::string>()) << c.what;
    EXPECT_EQ(read_file(dir.path() / "outside.txt"), "outside") << c.what;
  }
  // The climbs land on the top folder itself.
  fs::remove_all(ws());
  fs::create_directories(ws());
  ASSERT_TRUE(unpack(cases[0].entries));
  EXPECT_EQ(fs::canonical(ws() / deep / "up1"), fs::canonical(ws() / "sub/x"));
}

TEST_F(TarUnpackTest, AnArchiveThatIsNotARegularFileFailsWithoutWaiting) {
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto unpacking = std::async(std::launch::async, [&] { return unpack_tar_gz(fifo, ws(), {}); });
  if (unpacking.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the blocked open return
    FAIL() << "opening a FIFO waited for a writer";
  }
  auto result = unpacking.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), -32000);
  EXPECT_FALSE(unpack_tar_gz(dir.path(), ws(), {}));
}

TEST_F(TarUnpackTest, AMissingDestinationIsCreated) {
  testing::write_tar_gz(archive(), {{.name = "x", .data = "x"}});
  ASSERT_TRUE(unpack_tar_gz(archive(), dir.path() / "new/dest", {}));
  EXPECT_EQ(read_file(dir.path() / "new/dest/x"), "x");
}

// gzip and tar readers take members one after another as one stream, wherever the cut between
// them falls.
TEST_F(TarUnpackTest, ATarStreamSpreadOverSeveralMembersIsUnpackedWhole) {
  const std::vector<TarEntry> entries = {{.name = "a.txt", .data = "a"},
                                         {.name = "sub/b.txt", .data = std::string(3000, 'b')},
                                         {.name = "c.txt", .data = "c"}};
  const std::string tar = testing::tar_bytes(entries);
  const std::size_t first_end = testing::tar_first_entry_end(tar);
  std::vector<std::size_t> every_block;
  for (std::size_t at = 512; at < tar.size(); at += 512) every_block.push_back(at);
  struct Case {
    const char* what;
    std::vector<std::size_t> cuts;
  };
  const Case cases[] = {
      {"at an entry's end", {first_end}},
      {"inside a header", {first_end + 100}},
      {"inside an entry's data", {first_end + 512 + 1000}},
      {"between the end blocks", {tar.size() - 1024, tar.size() - 512}},
      {"a member per block", every_block},
  };
  for (const Case& c : cases) {
    for (const bool checked : {false, true}) {
      fs::remove_all(ws());
      write_file(archive(), testing::zlib_gzip_members(tar, c.cuts));
      const VoidResult result = checked ? unpack_checked() : unpack_tar_gz(archive(), ws(), {});
      ASSERT_TRUE(result) << c.what << ": " << result.error().display();
      for (const TarEntry& e : entries) {
        EXPECT_EQ(read_file(ws() / e.name), e.data) << c.what << ": " << e.name;
      }
    }
  }
}

// Each damaged form is refused by the check with the text the reading finds, the workspace left
// file for file as it was (bytes, modes, times) and no copy left behind; the whole archive then
// unpacks.
TEST_F(TarUnpackTest, ACheckedUnpackOfADamagedArchiveChangesNothing) {
  const std::string tar = testing::tar_bytes(users_notes_archive());
  const std::string whole = testing::zlib_gzip(tar);
  const auto flipped = [&](std::size_t at, char mask) {
    std::string bytes = whole;
    bytes[at] ^= mask;
    return bytes;
  };
  // The tar stream stops inside big.txt's data, in a member that is itself whole.
  const std::size_t inside_big = testing::tar_first_entry_end(tar) + 512 + 50'000;
  std::string second_damaged = testing::zlib_gzip_members(tar, {inside_big});
  second_damaged[second_damaged.size() - 6] ^= 0x10;
  struct Case {
    const char* what;
    std::string bytes;
    const char* ends_with;  // the failure's text
  };
  const Case cases[] = {
      {"a CRC-32 flip", flipped(whole.size() - 8, 0x01), "IO error: incorrect data check"},
      {"a length flip", flipped(whole.size() - 4, 0x01), "IO error: incorrect length check"},
      {"a body byte flip", flipped(whole.size() / 2, 0x20), ""},
      {"no trailer", whole.substr(0, whole.size() - 8), "IO error: unexpected end of gzip data"},
      {"cut at 50%", whole.substr(0, whole.size() / 2), "unexpected end of gzip data"},
      {"a tar stream cut inside an entry", testing::zlib_gzip(tar.substr(0, inside_big)),
       "Truncated tar archive"},
      {"bytes after the member", whole + "junk", "IO error: not gzip data"},
      {"a damaged second member", second_damaged, "IO error: incorrect data check"},
      {"not gzip at all", tar, "IO error: not gzip data"},
  };
  for (const Case& c : cases) {
    write_users_files();
    const auto before = files_state();
    write_file(archive(), c.bytes);
    const VoidResult result = unpack_checked();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().code(), -32000) << c.what;
    EXPECT_TRUE(result.error().display().starts_with("IO error: ")) << c.what;
    EXPECT_TRUE(result.error().display().ends_with(c.ends_with))
        << c.what << ": " << result.error().display();
    EXPECT_EQ(files_state(), before) << c.what;
    EXPECT_TRUE(fs::is_empty(scratch())) << c.what;
  }
  write_users_files();
  write_file(archive(), whole);
  ASSERT_TRUE(unpack_checked());
  for (const TarEntry& e : users_notes_archive()) EXPECT_EQ(read_file(ws() / e.name), e.data);
  EXPECT_EQ(read_file(ws() / "keep.txt"), "kept");
  EXPECT_TRUE(fs::is_empty(scratch()));
}

// Many archives damaged at random: each either unpacks exactly as the whole archive does (the
// damage fell on bytes nothing checks, such as the gzip header's time) or fails with the
// workspace untouched, never anything in between.
TEST_F(TarUnpackTest, EveryDamagedCopyUnpacksWholeOrChangesNothing) {
  const std::string whole = testing::zlib_gzip(testing::tar_bytes(users_notes_archive()));
  write_users_files();
  write_file(archive(), whole);
  ASSERT_TRUE(unpack_checked());
  const auto unpacked = files_state();
  std::mt19937 random(20240611);
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    std::string bytes = whole;
    const std::size_t at = random() % bytes.size();
    if (round % 3 == 2) {
      bytes.resize(at);
    } else {
      bytes[at] ^= static_cast<char>(1 + random() % 255);
    }
    write_users_files();
    const auto before = files_state();
    write_file(archive(), bytes);
    if (unpack_checked()) {
      EXPECT_EQ(files_state(), unpacked) << "damage at " << at;
    } else {
      ++refused;
      EXPECT_EQ(files_state(), before) << "damage at " << at;
    }
  }
  EXPECT_GT(refused, 250);
  EXPECT_TRUE(fs::is_empty(scratch()));
}

// Everything below the workspace as lstat sees it: each entry's type and permission bits, a
// file's time, size and bytes, a link's target.
std::map<std::string, std::string> everything_below(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    std::string what = fmt::format("type {:o} mode {:o}", st.st_mode & S_IFMT, st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) {
      what += fmt::format(" time {}.{} bytes {}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                          read_file(it->path()));
    } else if (S_ISLNK(st.st_mode)) {
      what += " -> " + fs::read_symlink(it->path()).string();
    }
    state[it->path().lexically_relative(root).string()] = what;
  }
  return state;
}

// Names the workspace's file system cannot take are refused by the check, before the user's
// notes.txt (the archive's first entry) is replaced: a component of 300 bytes, and a path whose
// components each fit but whose whole is longer than PATH_MAX.
TEST_F(TarUnpackTest, TheCheckRefusesNamesTheFileSystemCannotHold) {
  std::string long_path;
  for (int i = 0; i < 20; ++i) long_path += std::string(250, 'p') + "/";
  struct Case {
    const char* what;
    std::string name;
    std::string reason;
  };
  const Case cases[] = {
      {"a 300-byte name", "dir/" + std::string(300, 'n') + "/f.txt",
       "a name in its path is longer than the file system allows: File name too long"},
      {"a 5,000-byte path", long_path + "f.txt",
       "its path is longer than the system allows: File name too long"},
  };
  for (const Case& c : cases) {
    write_users_files();
    const auto before = everything_below(ws());
    testing::write_tar_gz(archive(), {{.name = "notes.txt", .data = "the archive's notes\n"},
                                      {.name = c.name, .data = "x"},
                                      {.name = "after.txt", .data = "after"}});
    const VoidResult result = unpack_checked();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().display(),
              fmt::format("IO error: cannot unpack '{}' into '{}': {} (os error 36)", c.name,
                          fs::canonical(ws()).string(), c.reason))
        << c.what;
    EXPECT_EQ(everything_below(ws()), before) << c.what;
    EXPECT_TRUE(fs::is_empty(scratch())) << c.what;
  }
}

// An unpack that fails after it wrote (here a directory entry met by a file, which comes after
// every other entry) puts back all it did: the replaced file and link with their bytes, modes
// and times, the folders and files it made removed, a folder's permission bits set back, a hard
// link to the user's file still one; and the text says so.
TEST_F(TarUnpackTest, ACheckedUnpackThatFailsAfterWritingPutsTheWorkspaceBack) {
  write_users_files();
  write_file(ws() / "sub/old.txt", "old");
  ::chmod((ws() / "sub").c_str(), 0750);
  fs::create_symlink("notes.txt", ws() / "link");
  fs::create_hard_link(ws() / "keep.txt", ws() / "keep-too.txt");
  write_file(ws() / "same.txt", "the same bytes");  // kept by the unpack, given its times
  const struct timespec same_time[2] = {{1600000000, 7}, {1600000000, 7}};
  ::utimensat(AT_FDCWD, (ws() / "same.txt").c_str(), same_time, 0);
  const auto before = everything_below(ws());
  testing::write_tar_gz(archive(),
                        {{.name = "notes.txt", .data = "the archive's notes\n", .mode = 0755},
                         {.name = "same.txt", .data = "the same bytes"},
                         {.name = "link", .data = "a file where a link was"},
                         {.name = "keep-too.txt", .data = "replaced"},
                         {.name = "new/deep/er/file.txt", .data = "new"},
                         {.name = "made-link", .type = '2', .link = "notes.txt"},
                         {.name = "hard", .type = '1', .link = "keep.txt"},
                         {.name = "sub/", .type = '5', .mode = 0700},
                         {.name = "keep.txt/", .type = '5'}});
  const VoidResult result = unpack_checked();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            fmt::format("IO error: cannot unpack 'keep.txt/' into '{}': something other than a "
                        "directory is in the way; the workspace was put back as it was before "
                        "the import",
                        fs::canonical(ws()).string()));
  EXPECT_EQ(everything_below(ws()), before);
  struct stat a, b;
  ASSERT_EQ(::stat((ws() / "keep.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat((ws() / "keep-too.txt").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);

  // The same archive without the failing entry: nothing set aside is left behind.
  testing::write_tar_gz(archive(), {{.name = "notes.txt", .data = "the archive's notes\n"},
                                    {.name = "link", .data = "a file where a link was"},
                                    {.name = "new/file.txt", .data = "new"}});
  ASSERT_TRUE(unpack_checked());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ws())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep-too.txt", "keep.txt", "link", "new", "notes.txt",
                                             "same.txt", "sub"}));
  EXPECT_EQ(read_file(ws() / "link"), "a file where a link was");
}

// A file the workspace already holds byte for byte, with the entry's mode, one link, this
// process's owner and group and no extended attributes, is kept (its inode stays) and given the
// archive's times; anything that would tell it from a new file makes it a new file.
TEST_F(TarUnpackTest, AFileAlreadyInPlaceIsKeptUnlessANewFileWouldDiffer) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"the same bytes and mode", [](const fs::path&) {}, true},
      {"other bytes of the same length", [](const fs::path& p) { write_file(p, "SAME\n"); }, false},
      {"one byte more", [](const fs::path& p) { write_file(p, "same\n!"); }, false},
      {"another mode", [](const fs::path& p) { ::chmod(p.c_str(), 0600); }, false},
      {"a second link", [&](const fs::path& p) { fs::create_hard_link(p, ws() / "other"); }, false},
      {"an extended attribute",
       [](const fs::path& p) { ::setxattr(p.c_str(), "user.note", "x", 1, 0); }, false},
      {"another owner", [](const fs::path& p) { ::chown(p.c_str(), 65534, 65534); }, false},
      {"in a folder of another group",
       [&](const fs::path&) { ::chown(ws().c_str(), static_cast<uid_t>(-1), 65534); }, false},
      {"with the group its set-group-ID folder hands down",
       [&](const fs::path& p) {
         ::chown(ws().c_str(), static_cast<uid_t>(-1), 65534);
         ::chmod(ws().c_str(), 02755);
         ::chown(p.c_str(), static_cast<uid_t>(-1), 65534);
       },
       true},
  };
  for (const auto& c : cases) {
    fs::remove_all(ws());
    const fs::path file = ws() / "same.txt";
    write_file(file, "same\n");
    ::chmod(file.c_str(), 0644);
    c.change(file);
    struct stat before;
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    testing::write_tar_gz(archive(), {{.name = "same.txt", .data = "same\n", .mode = 0644}});
    const VoidResult result = unpack_checked();
    ASSERT_TRUE(result) << c.what << ": " << result.error().display();
    struct stat after;
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, c.kept) << c.what;
    EXPECT_EQ(read_file(file), "same\n") << c.what;
    EXPECT_EQ(after.st_mode & 07777, 0644u) << c.what;
    EXPECT_EQ(after.st_uid, ::geteuid()) << c.what;
    EXPECT_EQ(after.st_nlink, 1u) << c.what;
    EXPECT_EQ(::listxattr(file.c_str(), nullptr, 0), 0) << c.what;
    EXPECT_EQ(after.st_mtim.tv_sec, 1) << c.what;
    EXPECT_EQ(after.st_atim.tv_sec, 1) << c.what;
  }
}

namespace killed_unpack {

// The workspace of the kill test: files the archive replaces (one with a second name, one a link),
// one it keeps with new times, a folder it gives new bits, and one it does not name.
void write_workspace(const fs::path& ws) {
  fs::remove_all(ws);
  write_file(ws / "notes.txt", "the user's notes\n");
  write_file(ws / "keep.txt", "kept");
  write_file(ws / "same.txt", "the same bytes");
  write_file(ws / "sub/old.txt", "old");
  ::chmod((ws / "sub").c_str(), 0750);
  fs::create_symlink("notes.txt", ws / "link");
  fs::create_hard_link(ws / "keep.txt", ws / "keep-too.txt");
  write_file(ws / "b.txt", "the user's b");
  const struct timespec t[2] = {{1600000000, 5}, {1600000000, 5}};
  for (const char* name : {"notes.txt", "keep.txt", "same.txt", "sub/old.txt", "b.txt"}) {
    ::utimensat(AT_FDCWD, (ws / name).c_str(), t, 0);
  }
}

std::vector<TarEntry> archive() {
  return {{.name = "notes.txt", .data = "the archive's notes\n", .mode = 0755},
          {.name = "same.txt", .data = "the same bytes"},
          {.name = "link", .data = "a file where a link was"},
          {.name = "keep-too.txt", .data = "replaced"},
          {.name = "new/deep/er/file.txt", .data = "new"},
          {.name = "new/other.txt", .data = "other"},
          {.name = "made-link", .type = '2', .link = "notes.txt"},
          {.name = "keep.txt", .type = '2', .link = "same.txt"},
          {.name = "a.txt", .data = "a"},
          {.name = "b.txt", .type = '1', .link = "a.txt"},
          {.name = "sub/", .type = '5', .mode = 0700},
          {.name = "new/", .type = '5', .mode = 0755}};
}

bool has_hidden_name(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (is_replacement_temporary(e.path().filename().string())) return true;
  }
  return false;
}

}  // namespace killed_unpack

// A hard-link entry frees its name as a file entry does: the archive of a.txt and its second
// name b.txt imports over a b.txt of the user's, and again over its own, each time one file
// under two names; a plain unpack takes the name too.
TEST_F(TarUnpackTest, AHardLinkEntryReplacesWhatStandsAtItsName) {
  write_file(ws() / "b.txt", "the user's b");
  testing::write_tar_gz(
      archive(), {{.name = "a.txt", .data = "a"}, {.name = "b.txt", .type = '1', .link = "a.txt"}});
  const fs::path journal = dir.path() / "import.journal";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(unpack_checked(journal)) << round;
    struct stat a, b;
    ASSERT_EQ(::stat((ws() / "a.txt").c_str(), &a), 0);
    ASSERT_EQ(::stat((ws() / "b.txt").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << round;
    EXPECT_EQ(read_file(ws() / "b.txt"), "a");
    EXPECT_FALSE(killed_unpack::has_hidden_name(ws()));
    EXPECT_FALSE(fs::exists(journal));
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(
        unpack({{.name = "a.txt", .data = "a"}, {.name = "b.txt", .type = '1', .link = "a.txt"}}));
    EXPECT_EQ(fs::hard_link_count(ws() / "a.txt"), 2u);
  }
}

// Swaps of two names refused while it lives, as on a file system that cannot swap.
class SwapsRefused {
 public:
  explicit SwapsRefused(bool refused) { refuse_name_swaps_for_tests(refused); }
  ~SwapsRefused() { refuse_name_swaps_for_tests(false); }
  SwapsRefused(const SwapsRefused&) = delete;
  SwapsRefused& operator=(const SwapsRefused&) = delete;
};

// An unpack that fails after writing, whose own put-back fails too (the folder of a file it made
// turned immutable meanwhile), keeps its journal and says so; the next start, the folder writable
// again, puts back what is left, and the workspace is as it was.
TEST_F(TarUnpackTest, AFailedPutBackKeepsTheJournalForTheNextStart) {
  write_users_files();
  fs::create_directories(ws() / "d");
  const auto before = everything_below(ws());
  testing::write_tar_gz(archive(), {{.name = "notes.txt", .data = "the archive's notes\n"},
                                    {.name = "d/new.txt", .data = "new"},
                                    {.name = "keep.txt/", .type = '5'}});
  const fs::path journal = dir.path() / "import.journal";
  testing_support::InodeFlag immutable(ws() / "d", FS_IMMUTABLE_FL,
                                       testing_support::InodeFlag::When::Later);
  bool refused = false;
  const VoidResult result = unpack_checked_archive(*check_archive(), journal, [&] {
    if (!refused && fs::exists(ws() / "d/new.txt") && !immutable.apply()) refused = true;
  });
  if (refused) GTEST_SKIP() << "the file system takes no immutable flag";
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().display().find("putting the workspace back failed too"),
            std::string::npos)
      << result.error().display();
  EXPECT_NE(result.error().display().find("its journal is kept, and the next start of the engine "
                                          "tries again: by hand"),
            std::string::npos)
      << result.error().display();
  ASSERT_TRUE(fs::exists(journal));
  immutable.clear();
  const auto recovered = put_back_killed_unpack(journal, ws());
  ASSERT_TRUE(recovered && *recovered);
  EXPECT_EQ((*recovered)->failure, std::nullopt);
  EXPECT_EQ((*recovered)->left, std::vector<std::string>{});
  EXPECT_EQ(everything_below(ws()), before);
  EXPECT_FALSE(fs::exists(journal));
}

// A process killed after any record of its journal (so before that step is made) leaves a
// workspace that the next start puts back exactly as it was before the unpack: never part old
// and part new, never a hidden name, nothing named as changed. The same unpack uninterrupted ends
// all new with no journal left. Both where two names can be swapped and where they cannot (each
// rename then journaled before it, the old entry's first).
TEST_F(TarUnpackTest, AKillAtAnyStepIsPutBackByTheNextStart) {
  testing::write_tar_gz(archive(), killed_unpack::archive());
  const fs::path journal = dir.path() / "import.journal";
  for (const bool refused : {false, true}) {
    const SwapsRefused swaps(refused);
    killed_unpack::write_workspace(ws());
    const auto before = everything_below(ws());
    ASSERT_TRUE(unpack_checked(journal));
    const auto after = everything_below(ws());
    ASSERT_NE(before, after);
    ASSERT_FALSE(fs::exists(journal));

    int kills = 0;
    bool whole = false;
    for (int kill_after = 1; kill_after < 1000 && !whole; ++kill_after) {
      killed_unpack::write_workspace(ws());
      auto checked = check_archive();
      ASSERT_TRUE(checked);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int records = 0;
        const auto kill_there = [&records, kill_after] {
          if (++records == kill_after) ::raise(SIGKILL);
        };
        ::_exit(unpack_checked_archive(std::move(*checked), journal, kill_there) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << kill_after << " " << refused;
        EXPECT_EQ(everything_below(ws()), after) << kill_after << " " << refused;
        whole = true;
        continue;
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << kill_after;
      ++kills;
      const auto recovered = put_back_killed_unpack(journal, ws());
      ASSERT_TRUE(recovered) << recovered.error().display();
      const bool settled = *recovered && (*recovered)->finished;
      EXPECT_EQ(everything_below(ws()), settled ? after : before) << kill_after << " " << refused;
      EXPECT_FALSE(killed_unpack::has_hidden_name(ws())) << kill_after << " " << refused;
      if (*recovered) {
        EXPECT_EQ(recovery_message(**recovered).find("left as found"), std::string::npos)
            << kill_after << " " << refused << ": " << recovery_message(**recovered);
        EXPECT_EQ((*recovered)->failure, std::nullopt) << kill_after;
        EXPECT_FALSE((*recovered)->refused) << kill_after;
      }
      EXPECT_FALSE(fs::exists(journal));
    }
    EXPECT_TRUE(whole) << refused;
    EXPECT_GT(kills, 20) << refused;
  }
}
}  // namespace
}  // namespace zv
