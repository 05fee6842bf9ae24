#include "fs/posix_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "support/inode_flag.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

class PosixFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-posix-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path put(const std::string& relative, const std::string& bytes) {
    const auto p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // The writes, folders and removals by path, each made through one resolution as the file
  // operations make them.
  static VoidResult write_file(const fs::path& path, std::string_view bytes) {
    const ResolvedPath at = ZV_TRY(resolve_to_write(path, std::nullopt));
    return posix_files::write_file(at, path, bytes);
  }
  static VoidResult create_dirs(const fs::path& path) {
    ZV_TRY(resolve_to_make_folders(path, std::nullopt));
    return {};
  }
  static VoidResult remove_file(const fs::path& path) {
    const ResolvedPath at = ZV_TRY(resolve_to_remove(path, std::nullopt));
    return posix_files::remove_file(at);
  }
  // The looks and reads by path, each through the resolution that makes nothing; a path whose
  // road is cut is missing.
  static Result<ResolvedPath> looked(const fs::path& path) {
    LookedUp found = look_up(path, std::nullopt, true);
    if (!found.at) return fail(ZevirodevError::IoErrno(ENOENT));
    return std::move(*found.at);
  }
  static posix_files::FileKind kind_of(const fs::path& path) {
    const auto at = looked(path);
    return at ? posix_files::kind_of(*at) : posix_files::FileKind::Missing;
  }
  static bool exists(const fs::path& path) {
    return kind_of(path) != posix_files::FileKind::Missing;
  }
  static bool is_dir(const fs::path& path) {
    return kind_of(path) == posix_files::FileKind::Directory;
  }
  static Result<std::optional<std::string>> read_file(const fs::path& path,
                                                      std::uint64_t max_bytes) {
    const ResolvedPath at = ZV_TRY(looked(path));
    return posix_files::read_entry(at, path, max_bytes, posix_files::LastLink::Follow);
  }
  static Result<posix_files::OldText> old_text_of(const fs::path& path, std::uint64_t max_bytes) {
    const ResolvedPath at = ZV_TRY(looked(path));
    return posix_files::read_old_text(at, path, max_bytes, posix_files::LastLink::Follow);
  }
  // The bytes of an old text; one without bytes must be too large, never a changed file.
  static Result<std::optional<std::string>> read_old_text(const fs::path& path,
                                                          std::uint64_t max_bytes) {
    auto old = ZV_TRY(old_text_of(path, max_bytes));
    EXPECT_FALSE(old.changed_while_read) << path;
    return std::move(old.bytes);
  }
  static Result<std::vector<fs::path>> list_dir(const fs::path& path) {
    const ResolvedPath at = ZV_TRY(looked(path));
    const auto listed = ZV_TRY(posix_files::list_dir(at, path));
    std::vector<fs::path> paths;
    for (const auto& entry : listed) paths.push_back(entry.path);
    return paths;
  }

  fs::path root_;
};

TEST_F(PosixFiles, WriteCreatesTruncatesAndReadsBack) {
  const auto file = root_ / "f.bin";
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(write_file(file, bytes).has_value());
  EXPECT_EQ(read_file(file, bytes.size()).value(), bytes);
  ASSERT_TRUE(write_file(file, "x").has_value());
  EXPECT_EQ(read_file(file, 1).value(), "x");
}

// The bound is judged by the size first and counted while reading: a /proc file stats as size 0
// and is stopped at the bound all the same.
// In a folder whose entries cannot be renamed or removed (append-only), a file is rewritten in
// place and a new one still takes its free name; nothing is left under a hidden name.
TEST_F(PosixFiles, AFileInAnAppendOnlyFolderIsRewrittenInPlace) {
  const fs::path file = put("kept/a.txt", "old text");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  testing_support::InodeFlag append_only(root_ / "kept", FS_APPEND_FL);
  if (!append_only.set()) GTEST_SKIP() << "this file system keeps no append-only flag";
  ASSERT_TRUE(write_file(file, "new"));
  ASSERT_TRUE(write_file(root_ / "kept/b.txt", "fresh"));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(file, 100).value(), "new");
  EXPECT_EQ(read_file(root_ / "kept/b.txt", 100).value(), "fresh");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "kept")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(PosixFiles, ReadStopsAtItsBound) {
  const auto file = put("f", "12345");
  EXPECT_EQ(read_file(file, 5).value(), "12345");
  EXPECT_EQ(read_file(file, 4).value(), std::nullopt);
  EXPECT_EQ(read_file(put("empty", ""), 0).value(), "");

  struct stat st;
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  const auto whole = read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_NE((*whole)->find("VmHWM"), std::string::npos);
  EXPECT_EQ(read_file("/proc/self/status", 100).value(), std::nullopt);
}

// An old text stops once it passes the size the file reported when opened by one buffer, or its
// room, whichever comes first: a /proc file that reports 0 but holds a little is read whole, one
// that keeps giving (pagemap: 8 bytes per page of the whole address space) is given up at once.
TEST_F(PosixFiles, OldTextsStopPastTheSizeTheFileReported) {
  const auto file = put("f", "12345");
  EXPECT_EQ(read_old_text(file, 5).value(), "12345");
  EXPECT_EQ(read_old_text(file, 4).value(), std::nullopt);
  const auto status = read_old_text("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_NE((*status)->find("VmHWM"), std::string::npos);
  EXPECT_EQ(read_old_text("/proc/self/pagemap", 1'000'000'000).value(), std::nullopt);
  fs::create_symlink("/proc/self/pagemap", root_ / "pagemap");
  EXPECT_EQ(read_old_text(root_ / "pagemap", 1'000'000'000).value(), std::nullopt);
}

// Another writer appends to a file while its old text is read (here: at its first read, seen
// through inotify), so that it grows past the size it reported when opened, by more than a
// buffer or past the bound: the read stops and tells a changed file, not one too large. Once the
// writer is done, the same read gives the whole text. The file starts sparse and large, so that
// the read is still going when the writer's megabytes land.
TEST_F(PosixFiles, AnOldTextOfAFileThatGrowsWhileReadIsAChangedFile) {
  const fs::path file = root_ / "log.txt";
  constexpr std::uint64_t kStart = 64 << 20;
  constexpr std::size_t kAppended = 2 << 20;
  struct Case {
    const char* name;
    std::uint64_t max_bytes;
  };
  const Case cases[] = {
      {"past_the_reported_size", 1'000'000'000},
      {"past_the_bound", kStart + 1000},
  };
  for (const Case& c : cases) {
    // A writer kept off the processor for a whole read lets it read whole; a few rounds settle
    // that. A read without bytes is never taken for a file too large.
    bool changed = false;
    for (int round = 0; round < 3 && !changed; ++round) {
      std::ofstream(file, std::ios::trunc).close();
      fs::resize_file(file, kStart);
      const int watch = ::inotify_init1(IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_ACCESS), 0);
      std::thread writer([&] {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 10'000) != 1) return;
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const std::string chunk(kAppended, 'x');
        if (fd >= 0 && ::write(fd, chunk.data(), chunk.size()) < 0) ADD_FAILURE() << c.name;
        if (fd >= 0) ::close(fd);
      });
      const auto old = old_text_of(file, c.max_bytes);
      writer.join();
      ::close(watch);
      ASSERT_TRUE(old.has_value()) << c.name << ": " << old.error().display();
      EXPECT_EQ(old->changed_while_read, !old->bytes) << c.name;
      changed = old->changed_while_read;
    }
    EXPECT_TRUE(changed) << c.name;

    const auto settled = old_text_of(file, kStart + kAppended);
    ASSERT_TRUE(settled.has_value()) << c.name;
    ASSERT_TRUE(settled->bytes.has_value()) << c.name;
    EXPECT_EQ(settled->bytes->size(), kStart + kAppended) << c.name;
    EXPECT_FALSE(settled->changed_while_read) << c.name;
  }
}

TEST_F(PosixFiles, WriteGoesThroughSymbolicLink) {
  const auto target = put("target.txt", "old");
  fs::create_symlink(target, root_ / "link");
  ASSERT_TRUE(write_file(root_ / "link", "new").has_value());
  EXPECT_EQ(read_file(target, 3).value(), "new");
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
}

TEST_F(PosixFiles, CreateDirsMakesAncestorsAndAcceptsExistingDirectory) {
  const auto deep = root_ / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(create_dirs(deep).has_value());
  EXPECT_TRUE(create_dirs(root_ / "a" / "b" / "d" / "").has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "d"));
}

// The kernel's errno reaches the client, so each failure must keep its own text.
TEST_F(PosixFiles, FailuresCarryKernelErrnoText) {
  put("file", "x");
  ASSERT_TRUE(create_dirs(root_ / "dir").has_value());
  struct Case {
    const char* name;
    VoidResult result;
    std::string message;
  };
  const Case cases[] = {
      {"mkdir_over_file", create_dirs(root_ / "file"), "IO error: File exists (os error 17)"},
      {"mkdir_below_file", create_dirs(root_ / "file" / "sub" / "deeper"),
       "IO error: Not a directory (os error 20)"},
      {"write_to_directory", write_file(root_ / "dir", "x"),
       "IO error: Is a directory (os error 21)"},
      {"unlink_empty_directory", remove_file(root_ / "dir"),
       "IO error: Is a directory (os error 21)"},
      {"unlink_missing", remove_file(root_ / "missing"),
       "IO error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error().display(), c.message) << c.name;
    EXPECT_EQ(c.result.error().code(), -32000) << c.name;
  }
  auto dir_read = read_file(root_ / "dir", 1);
  ASSERT_FALSE(dir_read.has_value());
  EXPECT_EQ(dir_read.error().display(), "IO error: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(root_ / "dir"));
}

TEST_F(PosixFiles, NulInPathNeverReachesTheSystem) {
  const auto real = put("a", "secret");
  const fs::path with_nul(std::string((root_ / "a").native()) + std::string("\0.txt", 5));
  EXPECT_FALSE(exists(with_nul));
  EXPECT_FALSE(is_dir(with_nul));
  EXPECT_FALSE(look_up(with_nul, std::nullopt, true).at.has_value());
  EXPECT_FALSE(read_file(with_nul, 100).has_value());
  EXPECT_FALSE(write_file(with_nul, "overwritten").has_value());
  EXPECT_FALSE(remove_file(with_nul).has_value());
  EXPECT_FALSE(create_dirs(with_nul).has_value());
  EXPECT_FALSE(list_dir(with_nul).has_value());
  EXPECT_EQ(read_file(real, 6).value(), "secret");
}

TEST_F(PosixFiles, ExistenceFollowsLinks) {
  put("file", "x");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  fs::create_directory_symlink(root_, root_ / "dirlink");
  EXPECT_TRUE(exists(root_ / "file"));
  EXPECT_FALSE(is_dir(root_ / "file"));
  EXPECT_FALSE(exists(root_ / "dangling"));
  EXPECT_TRUE(is_dir(root_ / "dirlink"));
  EXPECT_TRUE(remove_file(root_ / "dangling").has_value());
}

// A FIFO with no one at the other end, with a reader, and a device: no call waits, no byte moves.
TEST_F(PosixFiles, OnlyRegularFilesAreReadOrWritten) {
  const auto fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, root_ / "to-fifo");
  put("file", "x");
  ASSERT_TRUE(create_dirs(root_ / "dir").has_value());
  EXPECT_EQ(kind_of(fifo), posix_files::FileKind::Special);
  EXPECT_EQ(kind_of(root_ / "to-fifo"), posix_files::FileKind::Special);
  EXPECT_EQ(kind_of("/dev/null"), posix_files::FileKind::Special);
  EXPECT_EQ(kind_of(root_ / "file"), posix_files::FileKind::Regular);
  EXPECT_EQ(kind_of(root_ / "dir"), posix_files::FileKind::Directory);
  EXPECT_EQ(kind_of(root_ / "missing"), posix_files::FileKind::Missing);

  const std::string not_regular = "IO error: '" + fifo.string() + "' is not a regular file";
  auto read = read_file(fifo, 100);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().display(), not_regular);
  auto unread = write_file(fifo, "x");
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().display(), "IO error: No such device or address (os error 6)");

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto written = write_file(fifo, "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), not_regular);
  char byte = 0;
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // no writer left and nothing in the pipe
  ::close(reader);

  auto device = write_file("/dev/null", "x");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().display(), "IO error: '/dev/null' is not a regular file");
}

TEST_F(PosixFiles, ListDirGivesFullPathsWithHiddenEntriesAndNoDots) {
  put("d/.hidden", "");
  put("d/visible", "");
  ASSERT_TRUE(create_dirs(root_ / "d" / "sub").has_value());
  auto entries = list_dir(root_ / "d");
  ASSERT_TRUE(entries.has_value());
  std::vector<fs::path> sorted = *entries;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<fs::path>{root_ / "d" / ".hidden", root_ / "d" / "sub",
                                           root_ / "d" / "visible"}));
  ASSERT_TRUE(create_dirs(root_ / "empty").has_value());
  EXPECT_TRUE(list_dir(root_ / "empty")->empty());
}

// Folders are told from the listing, a link by where it leads (a dangling one is no folder).
TEST_F(PosixFiles, ListDirTellsFoldersAndLinksToThem) {
  ASSERT_TRUE(create_dirs(root_ / "d" / "sub").has_value());
  put("d/file", "");
  fs::create_directory_symlink("sub", root_ / "d" / "to-sub");
  fs::create_symlink("file", root_ / "d" / "to-file");
  fs::create_symlink("nowhere", root_ / "d" / "dangling");
  const ResolvedPath at = *looked(root_ / "d");
  const auto listed = posix_files::list_dir(at, root_ / "d");
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, bool> folders;
  for (const auto& entry : *listed) folders[entry.path.filename()] = entry.is_directory;
  EXPECT_EQ(folders, (std::map<std::string, bool>{{"dangling", false},
                                                  {"file", false},
                                                  {"sub", true},
                                                  {"to-file", false},
                                                  {"to-sub", true}}));
}

}  // namespace
}  // namespace zv
