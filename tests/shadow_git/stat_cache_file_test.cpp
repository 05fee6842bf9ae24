// The stat cache saved by one engine and loaded by the next: the next trusts exactly the files
// the first trusted and that nobody touched since, and a file it cannot trust whole (cut,
// corrupt, made for another workspace, naming blobs the repository lacks) costs reads, never a
// wrong tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shadow_fixture.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "shadow_git/stat_cache.hpp"

namespace zv {
namespace stat_cache_file_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::int64_t hour_ahead_ns() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + 3'600'000'000'000;
}

// Sets both times of `path` to `ns` since the epoch (its change time becomes now).
void set_times(const fs::path& path, std::int64_t ns) {
  const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

class StatCacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = dir.path() / "ws";
    write_file(ws / "a.txt", "alpha");
    write_file(ws / "sub/b.txt", "bravo");
    write_file(ws / "sub/deep/c.txt", "charlie");
    // Stamped in the future: no walk may trust it, before or after a restart.
    write_file(ws / "future.txt", "future");
    set_times(ws / "future.txt", hour_ahead_ns() + 3'600'000'000'000);
    checker.emplace(*ShadowRepository::init(dir.path() / "check" / "shadow"), ws,
                    dir.path() / "check");
  }
  fs::path data() const { return dir.path() / "data"; }
  fs::path cache_file() const { return data() / "stat-cache"; }

  // An engine on the data directory, with a clock an hour ahead (every file old enough to trust)
  // and every read counted by path; `load` as a start does.
  SnapshotManager& start(bool load = true) {
    engine.reset();
    engine.emplace(*ShadowRepository::init(data() / "shadow"), workspace, data());
    StatCache& cache = engine->stat_cache();
    cache.set_clock(hour_ahead_ns);
    cache.set_before_read([this](const std::string& relative) {
      std::lock_guard lock(reads_mutex);
      reads.insert(relative);
    });
    loaded = load ? engine->load_stat_cache(cache_file()) : 0;
    return *engine;
  }
  void stop() {
    ASSERT_TRUE(engine->save_stat_cache(cache_file()));
    engine.reset();
  }
  std::set<std::string> take_reads() {
    std::lock_guard lock(reads_mutex);
    return std::exchange(reads, {});
  }
  static std::string snapshot(const SnapshotManager& manager) {
    auto tree = manager.create_snapshot();
    EXPECT_TRUE(tree) << tree.error().display();
    return tree ? *tree : "";
  }
  std::string reference() {
    checker->stat_cache().clear();
    return snapshot(*checker);
  }
  // A first engine that took a snapshot (trusting every file but the future one) and stopped.
  std::string first_run() {
    const std::string tree = snapshot(start(false));
    stop();
    take_reads();
    return tree;
  }

  TempDir dir;
  fs::path ws;
  fs::path workspace = dir.path() / "ws";
  std::optional<SnapshotManager> engine;
  std::optional<SnapshotManager> checker;
  std::size_t loaded = 0;
  std::mutex reads_mutex;
  std::set<std::string> reads;
};

TEST_F(StatCacheFileTest, ARestartedEngineTrustsExactlyWhatTheFirstTrusted) {
  const std::string tree = first_run();
  {
    const struct stat st = stat_of(cache_file());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  SnapshotManager& next = start();
  EXPECT_EQ(loaded, 3u);
  // What the first engine's next walk would read, and nothing else: the file it could not trust.
  EXPECT_EQ(snapshot(next), tree);
  EXPECT_EQ(take_reads(), std::set<std::string>{"future.txt"});
  // A restore of the same tree reads nothing it trusts and writes nothing.
  const ino_t ino = stat_of(ws / "sub/deep/c.txt").st_ino;
  ASSERT_TRUE(next.restore_snapshot(tree));
  EXPECT_EQ(take_reads(), std::set<std::string>{"future.txt"});
  EXPECT_EQ(stat_of(ws / "sub/deep/c.txt").st_ino, ino);

  // Saved again by the second engine and loaded by a third: still the same entries.
  stop();
  EXPECT_EQ(snapshot(start()), tree);
  EXPECT_EQ(loaded, 3u);
  EXPECT_EQ(take_reads(), std::set<std::string>{"future.txt"});
}

// What changes while no engine runs: each change moves a stamp the entry holds, the change time
// at least, so the file is read again and the snapshot holds its new bytes.
TEST_F(StatCacheFileTest, AFileChangedWhileNoEngineRanIsReadAgain) {
  struct Case {
    const char* path;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"a.txt",  // the same size, its modification time put back
       [](const fs::path& p) {
         const struct stat st = stat_of(p);
         write_file(p, "ALPHA");
         set_times(p, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
       }},
      {"sub/b.txt",  // replaced by another file of the same bytes' length
       [](const fs::path& p) {
         write_file(p.string() + ".new", "BRAVO");
         fs::rename(p.string() + ".new", p);
       }},
      {"sub/deep/c.txt",  // its mode alone
       [](const fs::path& p) { ::chmod(p.c_str(), 0755); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string tree = first_run();
    c.change(ws / c.path);
    const std::string now = snapshot(start());
    EXPECT_EQ(take_reads(), (std::set<std::string>{"future.txt", c.path}));
    EXPECT_EQ(now, reference());
    if (c.path != std::string("sub/deep/c.txt")) EXPECT_NE(now, tree);  // a mode alone may not
    ASSERT_TRUE(engine->restore_snapshot(tree));  // back as it was, for the next case
    engine.reset();
    fs::remove(cache_file());
    ::chmod((ws / "sub/deep/c.txt").c_str(), 0644);
  }
}

// Recomputes the closing checksum, so that a change inside the file passes it.
void reseal(std::string& bytes) {
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                          static_cast<uInt>(bytes.size() - 4));
  const auto value = static_cast<std::uint32_t>(crc);
  std::memcpy(bytes.data() + bytes.size() - 4, &value, 4);
}

// Every file it cannot trust whole is ignored and removed: the restarted engine reads every file,
// as one that found none, and its tree is right.
TEST_F(StatCacheFileTest, AFileThatCannotBeTrustedWholeIsIgnoredAndRemoved) {
  // Where the entry count stands: magic, version, walk start, device, inode, path.
  const std::size_t count_at = 8 + 4 + 8 + 8 + 8 + 4 + ws.native().size();
  struct Case {
    const char* what;
    std::function<void(std::string&)> spoil;  // the file's bytes
    std::function<void()> elsewhere;          // or the world around it
  };
  const std::vector<Case> cases = {
      {"cut", [](std::string& b) { b.resize(b.size() / 2); }, {}},
      {"cut to nothing", [](std::string& b) { b.clear(); }, {}},
      {"one byte changed", [](std::string& b) { b[b.size() / 2] ^= 0x10; }, {}},
      {"another version",
       [](std::string& b) {
         b[8] = 2;
         reseal(b);
       },
       {}},
      {"a count larger than the file",
       [&](std::string& b) {
         const std::uint64_t huge = std::uint64_t{1} << 60;
         std::memcpy(b.data() + count_at, &huge, sizeof huge);
         reseal(b);
       },
       {}},
      {"trailing bytes",
       [](std::string& b) {
         b.insert(b.size() - 4, "xyz");
         reseal(b);
       },
       {}},
      {"another folder at the workspace's path",
       {},
       [&] {
         fs::rename(ws, dir.path() / "old-ws");
         fs::create_directories(ws);
         for (const auto& e : fs::directory_iterator(dir.path() / "old-ws")) {
           fs::rename(e.path(), ws / e.path().filename());
         }
         fs::remove(dir.path() / "old-ws");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tree = first_run();
    if (c.spoil) {
      std::string bytes = read_file(cache_file());
      c.spoil(bytes);
      write_file(cache_file(), bytes);
    }
    if (c.elsewhere) c.elsewhere();
    EXPECT_EQ(snapshot(start()), tree);
    EXPECT_EQ(loaded, 0u);
    EXPECT_FALSE(fs::exists(cache_file()));
    EXPECT_EQ(take_reads(),
              (std::set<std::string>{"a.txt", "sub/b.txt", "sub/deep/c.txt", "future.txt"}));
    engine.reset();
  }
}

// The data directory moved to serve another workspace: nothing of the first is trusted there,
// although the files of the second have the same names.
TEST_F(StatCacheFileTest, ACacheOfAnotherWorkspaceIsNotTrusted) {
  first_run();
  const fs::path other = dir.path() / "other";
  fs::copy(ws, other, fs::copy_options::recursive);
  workspace = other;
  start();
  EXPECT_EQ(loaded, 0u);
  EXPECT_FALSE(fs::exists(cache_file()));
}

// A data directory put back from an older copy: an entry naming a blob the repository lacks is
// dropped, so the walk reads the file and stores its blob again rather than name a missing one.
TEST_F(StatCacheFileTest, AnEntryWhoseBlobIsMissingIsDropped) {
  const std::string tree = first_run();
  const std::string blob = testing::run("git hash-object '" + (ws / "a.txt").string() + "'");
  ASSERT_EQ(blob.size(), 41u);
  const fs::path object = data() / "shadow" / "objects" / blob.substr(0, 2) / blob.substr(2, 38);
  ASSERT_TRUE(fs::remove(object));
  EXPECT_EQ(snapshot(start()), tree);
  EXPECT_EQ(loaded, 2u);
  EXPECT_EQ(take_reads(), (std::set<std::string>{"a.txt", "future.txt"}));
  EXPECT_TRUE(fs::exists(object));
}

}  // namespace stat_cache_file_test
}  // namespace zv
