// An archive import killed part way, then a new engine start on the same data directory, through
// the real engine binary: the start puts the workspace back, all old, with no hidden name left,
// and says so on stderr. And an archive made by the tar program with a hard-link entry, imported
// twice.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

namespace killed_import {

constexpr int kChanged = 500;  // files the archive holds anew
constexpr int kAdded = 100;    // files (and folders) only the archive has

std::string changed_name(int i) { return fmt::format("src/d{:02}/file{:03}.txt", i % 20, i); }
std::string added_name(int i) { return fmt::format("added/d{:02}/new{:03}.txt", i % 10, i); }
// Bodies of a few KiB, so that the unpack takes long enough to be stopped at chosen points.
std::string body(const std::string& what, int i) {
  return fmt::format("{} {}\n", what, i) + std::string(3000 + i % 7 * 100, 'a' + i % 26);
}

// Every entry below `root` but the data folder, as lstat sees it.
std::map<std::string, std::string> entries_below(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    if (it->path().filename() == ".ostrel") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    std::string what = fmt::format("type {:o} mode {:o}", st.st_mode & S_IFMT, st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) {
      what += fmt::format(" time {}.{} bytes {:x}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                          std::hash<std::string>{}(read_bytes(it->path())));
    }
    state[it->path().lexically_relative(root).string()] = what;
  }
  return state;
}

std::vector<std::string> hidden_names(const fs::path& root) {
  static const std::regex hidden(R"(\.ostrel-[0-9a-f]{16}\.tmp)");
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (std::regex_match(e.path().filename().string(), hidden)) found.push_back(e.path());
  }
  return found;
}

// How much of the journal holds records: the file is written through a mapping of blocks
// taken ahead, so it ends in zeros. Read in one call and scanned a word at a time, so that a poll
// costs little next to the unpack it follows.
std::uintmax_t journal_bytes(const fs::path& path) {
  thread_local std::vector<char> bytes(8 << 20);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
  ::close(fd);
  std::size_t end = n > 0 ? static_cast<std::size_t>(n) : 0;
  while (end >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + end - 8, 8);
    if (word != 0) break;
    end -= 8;
  }
  while (end > 0 && bytes[end - 1] == 0) --end;
  return end;
}

class KilledImportE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The archive's files, made by the tar program from a folder of their own.
    const fs::path source = dir.path() / "archived";
    for (int i = 0; i < kChanged; ++i)
      dir.write_file("archived/" + changed_name(i), body("new", i));
    for (int i = 0; i < kAdded; ++i) dir.write_file("archived/" + added_name(i), body("added", i));
    const CommandOutput tar =
        run_program({"tar", "-czf", archive().string(), "-C", source.string(), "src", "added"});
    ASSERT_TRUE(tar.status.ok()) << tar.err;
  }

  fs::path archive() const { return dir.path() / "import.tar.gz"; }
  fs::path journal(const fs::path& ws) const { return ws / ".ostrel" / "import.journal"; }

  // A workspace holding the old version of the archive's files and one it does not name.
  fs::path old_workspace(const std::string& name) const {
    const fs::path ws = dir.path() / name;
    for (int i = 0; i < kChanged; ++i) dir.write_file(name + "/" + changed_name(i), body("old", i));
    dir.write_file(name + "/notes.txt", "the user's notes");
    return ws;
  }

  // Starts an import in `ws` and, once its journal holds `kill_at` bytes (0: never), kills the
  // engine. Answers the largest journal seen.
  std::uintmax_t import_until(const fs::path& ws, std::uintmax_t kill_at) {
    EngineProcess engine(EngineProcess::in_workspace(ws, {"--remote"}));
    engine.send(Json({{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "importSnapshotArchive"},
                      {"params", {{"archive_path", archive().string()}, {"thread_id", "t"}}}})
                    .dump());
    std::uintmax_t largest = 0;
    bool seen = false;
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < limit) {
      const std::uintmax_t size = journal_bytes(journal(ws));
      if (size > 0 || fs::exists(journal(ws))) seen = true;
      largest = std::max(largest, size);
      if (kill_at > 0 && size >= kill_at) {
        ::kill(engine.pid(), SIGKILL);
        break;
      }
      if (seen && !fs::exists(journal(ws))) break;  // the import ended
    }
    if (kill_at == 0) {
      const auto answer = engine.read_line();
      EXPECT_TRUE(answer && answer->find("\"result\"") != std::string::npos)
          << answer.value_or("no answer") << engine.stderr_text();
      engine.close_stdin();
      EXPECT_TRUE(engine.wait_exit().ok());
    } else {
      const ExitStatus status = engine.wait_exit();
      EXPECT_TRUE(!status.exited && status.code == SIGKILL) << kill_at;
    }
    return largest;
  }

  TempDir dir;
};

}  // namespace killed_import

using killed_import::KilledImportE2eTest;

// Stopped by kill -9 early, midway and late in a 600-file import (by how much of its journal it
// has written), the import is put back by the next start: the workspace is as it was before it,
// every file old (as in the safety snapshot the warning names), no hidden name left in any
// folder, the journal gone; and the engine then works on.
TEST_F(KilledImportE2eTest, AnImportKilledEarlyMidwayOrLateIsPutBackByTheNextStart) {
  // The journal of a whole import, to place the kills.
  const fs::path whole = old_workspace("whole");
  const std::uintmax_t full = import_until(whole, 0);
  ASSERT_GT(full, 0u);
  for (const double at : {0.1, 0.5, 0.9}) {
    const std::string name = fmt::format("w{}", static_cast<int>(at * 100));
    const fs::path ws = old_workspace(name);
    {
      // The data directory as a first start leaves it, so that what is compared is the workspace.
      EngineOptions options = EngineProcess::in_workspace(ws, {"--remote"});
      options.stdin_file = "/dev/null";
      EngineProcess first(std::move(options));
      ASSERT_TRUE(first.wait_exit().ok());
    }
    const auto before = killed_import::entries_below(ws);
    import_until(ws, std::max<std::uintmax_t>(1, static_cast<std::uintmax_t>(full * at)));
    ASSERT_TRUE(fs::exists(journal(ws))) << at;
    ASSERT_NE(killed_import::entries_below(ws), before) << at;

    EngineProcess next(EngineProcess::in_workspace(ws, {"--remote"}));
    const Json made = expect_result(next, "createSnapshot", {{"agent_run_id", "after"}});
    EXPECT_TRUE(made.contains("snapshot_id")) << at;
    next.close_stdin();
    EXPECT_TRUE(next.wait_exit().ok()) << at;
    EXPECT_EQ(killed_import::entries_below(ws), before) << at;
    EXPECT_EQ(killed_import::hidden_names(ws), std::vector<std::string>{}) << at;
    EXPECT_FALSE(fs::exists(journal(ws))) << at;
    const std::string err = next.stderr_text();
    std::smatch line;
    ASSERT_TRUE(std::regex_search(
        err, line,
        std::regex("WARN ostrel_zevirodev: An import cut short when the engine stopped was put "
                   "back \\(safety snapshot ([0-9a-f-]{36}), tree ([0-9a-f]{40})\\): [0-9]+ "
                   "entries it had made removed, [0-9]+ entries it had set aside put back, 0 "
                   "folder modes and file times set back\n")))
        << at << err;
    // The safety snapshot the line names holds the workspace as it is now.
    EXPECT_EQ(made["tree_hash"], line[2].str()) << at;
  }
}

// An archive the tar program made of a.txt and its second name b.txt (an entry "b.txt link to
// a.txt") imports over its own files: the second import gives the same tree, and a.txt and b.txt
// are one file.
TEST_F(KilledImportE2eTest, AnArchiveWithAHardLinkEntryImportsTwice) {
  const fs::path ws = dir.path() / "hl";
  dir.write_file("hl/a.txt", "one file, two names\n");
  fs::create_hard_link(ws / "a.txt", ws / "b.txt");
  const fs::path linked = dir.path() / "linked.tar.gz";
  ASSERT_TRUE(run_program({"tar", "-czf", linked.string(), "-C", ws.string(), "a.txt", "b.txt"})
                  .status.ok());
  ASSERT_NE(run_program({"tar", "-tvzf", linked.string()}).out.find("b.txt link to a.txt"),
            std::string::npos);
  EngineProcess engine(EngineProcess::in_workspace(ws, {"--remote"}));
  std::vector<std::string> trees;
  for (int round = 0; round < 2; ++round) {
    const Json r = expect_result(engine, "importSnapshotArchive",
                                 {{"archive_path", linked.string()}, {"thread_id", "t"}});
    ASSERT_TRUE(r.contains("tree_hash")) << round;
    trees.push_back(r["tree_hash"]);
    struct stat a, b;
    ASSERT_EQ(::stat((ws / "a.txt").c_str(), &a), 0);
    ASSERT_EQ(::stat((ws / "b.txt").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << round;
    EXPECT_EQ(read_bytes(ws / "b.txt"), "one file, two names\n");
  }
  EXPECT_EQ(trees[0], trees[1]);
  EXPECT_EQ(killed_import::hidden_names(ws), std::vector<std::string>{});
  engine.close_stdin();
  EXPECT_TRUE(engine.wait_exit().ok());
}

}  // namespace
}  // namespace zv::e2e
