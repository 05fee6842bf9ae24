// What a failed or killed write leaves, through the engine binary: a full disk (a small tmpfs
// mounted in the test's own folder, the engine's data kept outside it) under fs_write, a restore
// and an archive import; kill -9 in the middle of a large fs_write; owners, modes and links.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "support/small_tmpfs.hpp"
#include "util/file_replacement.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDiskFull = "IO error: No space left on device (os error 28)";

// Every entry below `root` but the ignored `node_modules` filler: its kind, mode, owner and
// bytes, so that two listings are equal only when nothing was changed, added or left behind.
std::map<std::string, std::string> entries_below(const fs::path& root) {
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (name == "node_modules") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) what += " " + read_bytes(it->path());
    found[name] = what;
  }
  return found;
}

// Names in `folder` that a killed replacement may leave behind.
std::vector<std::string> strays_in(const fs::path& folder) {
  std::vector<std::string> strays;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".ostrel-")) strays.push_back(name);
  }
  return strays;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A text of `size` bytes made of one repeated letter, so that any mix of two is seen.
std::string text_of(char letter, std::size_t size) { return std::string(size, letter); }

// One engine whose workspace is `ws` and whose data lives beside it, with an agent run made
// through it.
class ReplacingEngine {
 public:
  ReplacingEngine(const fs::path& ws, const fs::path& data)
      : engine_(EngineProcess::in_workspace(
            ws, {"--workspace", ws.string(), "--data-dir", data.string()})) {
    const std::string o = expect_result(engine_, "create_objective", {{"description", "d"}})["id"];
    const std::string t =
        expect_result(engine_, "create_thread", {{"objective_id", o}, {"name", "t"}})["id"];
    run_ =
        expect_result(engine_, "create_agent_run", {{"thread_id", t}, {"agent_name", "a"}})["id"];
  }
  Json call(std::string_view method, const Json& params) { return engine_.request(method, params); }
  Json write(const std::string& path, const std::string& content) {
    return call("fs_write",
                {{"path", path}, {"content", content}, {"context", {{"agent_run_id", run_}}}});
  }
  // The same request sent without waiting for its answer.
  void send_write(const std::string& path, const std::string& content) {
    engine_.send(Json{
        {"jsonrpc", "2.0"},
        {"id", 1000},
        {"method", "fs_write"},
        {"params", {{"path", path}, {"content", content}, {"context", {{"agent_run_id", run_}}}}}}
                     .dump());
  }
  std::string snapshot() {
    const Json r = call("createSnapshot", {{"agent_run_id", run_}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"].value("tree_hash", "") : "";
  }
  Json restore(const std::string& tree) {
    return call("restore_snapshot", {{"tree_hash", tree}, {"context", {{"agent_run_id", run_}}}});
  }
  EngineProcess& process() { return engine_; }

 private:
  EngineProcess engine_;
  std::string run_;
};

// A workspace on a tmpfs of `kDiskBytes`, the engine's data outside it.
class FullDiskEngineTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kDiskBytes = 4 << 20;
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    engine_.emplace(ws(), dir_.path() / "data");
  }
  fs::path ws() const { return disk_.path(); }
  // Fills the disk up to `left` bytes with a file no snapshot takes and no restore removes.
  void fill_leaving(std::uint64_t left) {
    struct statvfs fs;
    ASSERT_EQ(::statvfs(ws().c_str(), &fs), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    ASSERT_GT(free, left);
    write_bytes(ws() / "node_modules" / "filler", std::string(free - left, 'f'));
  }

  TempDir dir_;
  testing_support::SmallTmpfs disk_{dir_.path() / "disk", kDiskBytes};
  std::optional<ReplacingEngine> engine_;
};

TEST_F(FullDiskEngineTest, AnFsWriteThatDoesNotFitLeavesTheOldFileWholeOrNoFile) {
  const std::string old_bytes = text_of('o', 700 * 1024);
  write_bytes(ws() / "docs" / "big.txt", old_bytes);
  fill_leaving(1 << 20);
  const auto before = entries_below(ws());

  struct Case {
    const char* path;
  };
  for (const Case c : {Case{"docs/big.txt"}, Case{"docs/new.txt"}}) {
    SCOPED_TRACE(c.path);
    const Json r = engine_->write(c.path, text_of('n', 2304 * 1024));
    ASSERT_TRUE(r.contains("error")) << r.dump().substr(0, 300);
    EXPECT_EQ(r["error"]["message"], kDiskFull);
    EXPECT_EQ(entries_below(ws()), before);
  }
  EXPECT_EQ(read_bytes(ws() / "docs" / "big.txt"), old_bytes);
  EXPECT_TRUE(strays_in(ws() / "docs").empty());
}

TEST_F(FullDiskEngineTest, ARestoreThatDoesNotFitIsRefusedBeforeAnythingChanges) {
  write_bytes(ws() / "keep.txt", "kept\n");
  write_bytes(ws() / "sub" / "big.bin", text_of('b', 1536 * 1024));
  const std::string tree = engine_->snapshot();
  ASSERT_FALSE(tree.empty());
  // Since the snapshot: one file edited, one removed, one added; the disk then nearly full.
  write_bytes(ws() / "keep.txt", "edited\n");
  fs::remove(ws() / "sub" / "big.bin");
  write_bytes(ws() / "sub" / "added.txt", "added\n");
  fill_leaving(1 << 20);
  const auto before = entries_below(ws());

  const Json r = engine_->restore(tree);
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["message"], kDiskFull);
  EXPECT_EQ(entries_below(ws()), before);

  // With room again the same restore goes through.
  fs::remove(ws() / "node_modules" / "filler");
  const Json again = engine_->restore(tree);
  ASSERT_TRUE(again.contains("result")) << again.dump();
  EXPECT_EQ(read_bytes(ws() / "keep.txt"), "kept\n");
  EXPECT_EQ(read_bytes(ws() / "sub" / "big.bin"), text_of('b', 1536 * 1024));
  EXPECT_FALSE(fs::exists(ws() / "sub" / "added.txt"));
}

// The space the files a restore deletes give back counts, since they go before the first write;
// a file it replaces gives its space back only once the new one is whole, so a file as large as
// the room plus its own size is refused.
TEST_F(FullDiskEngineTest, ARestoreCountsWhatItsDeletionsFreeButNotWhatItReplaces) {
  write_bytes(ws() / "big.bin", text_of('b', 1536 * 1024));
  const std::string tree = engine_->snapshot();
  fs::remove(ws() / "big.bin");
  write_bytes(ws() / "other.bin", text_of('o', 1536 * 1024));
  fill_leaving(1 << 20);
  const Json r = engine_->restore(tree);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(read_bytes(ws() / "big.bin"), text_of('b', 1536 * 1024));
  EXPECT_FALSE(fs::exists(ws() / "other.bin"));

  const std::string replaced = engine_->snapshot();
  write_bytes(ws() / "big.bin", text_of('c', 1536 * 1024));
  fs::remove(ws() / "node_modules" / "filler");
  fill_leaving(1 << 20);
  const auto before = entries_below(ws());
  const Json refused = engine_->restore(replaced);
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["message"], kDiskFull);
  EXPECT_EQ(entries_below(ws()), before);
}

TEST_F(FullDiskEngineTest, AnArchiveEntryThatDoesNotFitLeavesTheFileItWouldReplaceWhole) {
  // The archive: a small file, then `notes.txt` larger than the room left.
  const fs::path made = dir_.path() / "made";
  write_bytes(made / "a.txt", "a\n");
  write_bytes(made / "notes.txt", text_of('n', 1536 * 1024));
  const fs::path archive = dir_.path() / "in.tar.gz";
  const CommandOutput tar =
      run_program({"tar", "-czf", archive.string(), "-C", made.string(), "a.txt", "notes.txt"});
  ASSERT_TRUE(tar.status.ok()) << tar.err;
  const std::string notes = text_of('o', 512 * 1024);
  write_bytes(ws() / "notes.txt", notes);
  fill_leaving(1 << 20);

  const Json r = engine_->call("importSnapshotArchive",
                               {{"archive_path", archive.string()}, {"thread_id", "ti"}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_NE(r["error"]["message"].get<std::string>().find("No space left on device"),
            std::string::npos)
      << r.dump();
  EXPECT_EQ(read_bytes(ws() / "notes.txt"), notes);
  EXPECT_TRUE(strays_in(ws()).empty());
}

// What a replacement keeps of the file it replaces, and which names see the new bytes: fs_write
// follows a link at the name and keeps the file's owner and mode; a file with a second hard link
// is rewritten for both names by fs_write, while a restore gives the name a file of its own and
// leaves the other name the old bytes.
TEST(FileReplacementKeeps, OwnersModesLinksAndHardLinksKeepTheirMeaning) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  write_bytes(ws / "owned.sh", "old\n");
  ASSERT_EQ(::chown((ws / "owned.sh").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod((ws / "owned.sh").c_str(), 02750), 0);
  write_bytes(ws / "target.txt", "old target\n");
  fs::create_symlink("target.txt", ws / "link.txt");
  write_bytes(ws / "one.txt", "old linked\n");
  fs::create_hard_link(ws / "one.txt", dir.path() / "outside-name.txt");
  ReplacingEngine engine(ws, dir.path() / "data");
  const std::string tree = engine.snapshot();

  for (const char* path : {"owned.sh", "link.txt", "one.txt"}) {
    const Json r = engine.write(path, std::string("new ") + path + "\n");
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  struct stat st;
  ASSERT_EQ(::stat((ws / "owned.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  EXPECT_EQ(read_bytes(ws / "owned.sh"), "new owned.sh\n");
  EXPECT_TRUE(fs::is_symlink(ws / "link.txt"));
  EXPECT_EQ(read_bytes(ws / "target.txt"), "new link.txt\n");
  EXPECT_EQ(read_bytes(dir.path() / "outside-name.txt"), "new one.txt\n");
  EXPECT_EQ(fs::hard_link_count(ws / "one.txt"), 2u);

  const Json r = engine.restore(tree);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(read_bytes(ws / "one.txt"), "old linked\n");
  EXPECT_EQ(read_bytes(dir.path() / "outside-name.txt"), "new one.txt\n");
  EXPECT_EQ(fs::hard_link_count(ws / "one.txt"), 1u);
  ASSERT_EQ(::stat((ws / "owned.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  EXPECT_EQ(read_bytes(ws / "owned.sh"), "old\n");
}

// The engine killed at the first sign of a large fs_write in the file's folder (its size, time
// or inode moved, or a new name there): the file holds the old text or the new, whole, and at
// most one hidden name stands beside it, of the shape the snapshot walk leaves out.
TEST(FileReplacementKill, AnEngineKilledWhileWritingLeavesTheOldFileOrTheNewOne) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  const fs::path file = ws / "big.txt";
  const std::string old_bytes = text_of('o', 8 << 20);
  const std::string new_bytes = text_of('n', 12 << 20);
  int cut_short = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    write_bytes(file, old_bytes);
    struct stat first;
    ASSERT_EQ(::stat(file.c_str(), &first), 0);
    ReplacingEngine engine(ws, dir.path() / "data");
    std::atomic<bool> moved{false};
    std::thread watcher([&] {
      const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
      while (std::chrono::steady_clock::now() < limit) {
        struct stat now;
        const bool gone = ::stat(file.c_str(), &now) != 0;
        if (gone || now.st_ino != first.st_ino || now.st_size != first.st_size ||
            now.st_mtim.tv_nsec != first.st_mtim.tv_nsec ||
            now.st_mtim.tv_sec != first.st_mtim.tv_sec || !strays_in(ws).empty()) {
          ::kill(engine.process().pid(), SIGKILL);
          moved = true;
          return;
        }
      }
    });
    engine.send_write("big.txt", new_bytes);
    watcher.join();
    engine.process().wait_exit();
    ASSERT_TRUE(moved);
    const std::string now = read_bytes(file);
    EXPECT_TRUE(now == old_bytes || now == new_bytes)
        << "a file of " << now.size() << " bytes, neither text";
    cut_short += now == old_bytes;
    const auto strays = strays_in(ws);
    EXPECT_LE(strays.size(), 1u);
    for (const auto& stray : strays) {
      EXPECT_TRUE(is_replacement_temporary(stray)) << stray;
      fs::remove(ws / stray);
    }
  }
  std::printf("killed before the new text stood at the name in %d of 5 rounds\n", cut_short);
}

}  // namespace
}  // namespace zv::e2e
