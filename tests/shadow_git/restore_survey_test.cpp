// A restore in an engine started after the snapshots (a new handle on the same data directory,
// whose stat cache remembers nothing) writes only the files that differ from the tree: the others
// are read and hashed, keep their inode, stamps and mode, and are learnt by the cache so that the
// next snapshot and restore do not read them again. What the cache learns never gives a stale
// tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shadow_fixture.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "shadow_git/stat_cache.hpp"

namespace zv {
namespace restore_survey_test {

namespace fs = std::filesystem;
using testing::blob_of;
using testing::raw_tree;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// What tells one file from another, and a rewritten file from an untouched one.
struct Identity {
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  mode_t mode = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return Identity{st.st_ino, stamp_ns(st.st_mtim), stamp_ns(st.st_ctim), st.st_mode & 07777};
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Bytes with no long run of one value, different for every seed.
std::string varied(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 29 + i / 3001 + seed * 11) % 249);
  }
  return bytes;
}

class RestoreSurveyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = dir.path() / "ws";
    fs::create_directories(ws);
    first.emplace(*ShadowRepository::init(data() / "shadow"), ws, data());
    checker.emplace(*ShadowRepository::init(dir.path() / "check" / "shadow"), ws,
                    dir.path() / "check");
  }
  fs::path data() const { return dir.path() / "data"; }

  // What a restarted engine has: its own handle on the same repository, a cache that remembers
  // nothing, a clock an hour ahead (every file old enough to trust at once) and every read
  // counted by path.
  SnapshotManager& restart() {
    restarted.reset();
    restarted.emplace(*ShadowRepository::init(data() / "shadow"), ws, data());
    StatCache& cache = restarted->stat_cache();
    cache.set_clock([] {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + 3'600'000'000'000;
    });
    cache.set_before_read([this](const std::string& relative) {
      std::lock_guard lock(reads_mutex);
      reads.insert(relative);
    });
    return *restarted;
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
  // The tree of a walk that remembers nothing, in a repository of its own.
  std::string reference() {
    checker->stat_cache().clear();
    return snapshot(*checker);
  }
  std::map<std::string, Identity> identities() const {
    std::map<std::string, Identity> out;
    for (const auto& e : fs::recursive_directory_iterator(ws)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), ws).string()] = identity_of(e.path());
    }
    return out;
  }

  TempDir dir;
  fs::path ws;
  std::optional<SnapshotManager> first;      // the engine that took the snapshots
  std::optional<SnapshotManager> restarted;  // one started after them
  std::optional<SnapshotManager> checker;
  std::mutex reads_mutex;
  std::set<std::string> reads;
};

// The same from loose and from packed objects.
TEST_F(RestoreSurveyTest, AFreshEngineReplacesOnlyTheFilesThatDiffer) {
  enum class Outcome { Kept, Replaced, Created, Deleted };
  struct Case {
    std::string path;
    std::string bytes;  // in the snapshot; none for a file the snapshot lacks
    std::function<void(const fs::path&)> change;
    Outcome outcome;
    bool read;         // read by the restore: the cache has no record and the size is the blob's
    bool read_packed;  // the same for packed blobs: a small file's size is not compared
  };
  const std::string large = varied(3 * 1024 * 1024 + 5, 1);  // compared in pieces
  const auto nothing = [](const fs::path&) {};
  const std::vector<Case> cases = {
      {"same.txt", "unchanged", nothing, Outcome::Kept, true},
      {"sub/deep/same.txt", "deep", nothing, Outcome::Kept, true},
      {"mode.sh", "#!/bin/sh\n", [](const fs::path& p) { ::chmod(p.c_str(), 0755); }, Outcome::Kept,
       true},
      {"same_size.txt", "aaaa", [](const fs::path& p) { write_file(p, "bbbb"); }, Outcome::Replaced,
       true},
      {"other_size.txt", "short", [](const fs::path& p) { write_file(p, "a longer text"); },
       Outcome::Replaced, true},
      {"large_other_size.bin", large, [&](const fs::path& p) { write_file(p, large + "x"); },
       Outcome::Replaced, false},
      {"large.bin", large, nothing, Outcome::Kept, true},
      {"sub/large_changed.bin", large,
       [&](const fs::path& p) {
         std::string bytes = large;
         bytes.back() ^= 1;
         write_file(p, bytes);
       },
       Outcome::Replaced, true},
      {"gone.txt", "gone", [](const fs::path& p) { fs::remove(p); }, Outcome::Created, false},
      {"sub/extra.txt", "", [](const fs::path& p) { write_file(p, "extra"); }, Outcome::Deleted,
       false},
  };
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "loose");
    fs::remove_all(ws);
    for (const auto& c : cases) {
      if (c.outcome != Outcome::Deleted) write_file(ws / c.path, c.bytes);
    }
    first.emplace(*ShadowRepository::init(data() / "shadow"), ws, data());
    const std::string tree = snapshot(*first);
    first.reset();  // the engine stops
    if (packed) {   // a reference, so that the tree and its blobs go into the pack
      const std::string git = "git --git-dir='" + (data() / "shadow").string() + "' ";
      testing::run(git + "update-ref refs/test/packed " + tree + " && " + git + "repack -adq");
      ASSERT_EQ(testing::run(git + "count-objects"), "0 objects, 0 kilobytes\n");
    }
    for (const auto& c : cases) c.change(ws / c.path);

    SnapshotManager& engine = restart();
    const auto before = identities();
    ASSERT_TRUE(engine.restore_snapshot(tree));
    const auto after = identities();
    const std::set<std::string> read = take_reads();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      switch (c.outcome) {
        case Outcome::Kept:
          EXPECT_EQ(after.at(c.path), before.at(c.path)) << "rewritten";
          break;
        case Outcome::Replaced:
          EXPECT_NE(after.at(c.path).ino, before.at(c.path).ino);
          EXPECT_EQ(after.at(c.path).mode, before.at(c.path).mode);
          break;
        case Outcome::Created:
          EXPECT_TRUE(after.contains(c.path));
          break;
        case Outcome::Deleted:
          EXPECT_FALSE(after.contains(c.path));
          break;
      }
      if (c.outcome != Outcome::Deleted) {
        EXPECT_EQ(read_file(ws / c.path), c.bytes);
      }
      EXPECT_EQ(read.contains(c.path), c.read);
    }
    EXPECT_EQ(identity_of(ws / "mode.sh").mode, 0755u);
    EXPECT_EQ(reference(), tree);

    // The cache learnt the files the restore kept: the next snapshot reads only those it wrote,
    // and a restore after it reads nothing and writes nothing.
    EXPECT_EQ(snapshot(engine), tree);
    EXPECT_EQ(take_reads(),
              (std::set<std::string>{"same_size.txt", "other_size.txt", "large_other_size.bin",
                                     "sub/large_changed.bin", "gone.txt"}));
    ASSERT_TRUE(engine.restore_snapshot(tree));
    EXPECT_EQ(identities(), after);
    EXPECT_TRUE(take_reads().empty());
  }
}

// A restore never sets a mode (a written file keeps the old one's): a file holding the tree's
// bytes is kept whatever mode the tree's entry or the file has.
TEST_F(RestoreSurveyTest, AFileHoldingTheTreesBytesIsKeptWhateverTheModes) {
  ShadowRepository repo = first->repo();
  const git_oid script = blob_of(repo, "#!/bin/sh\necho hi\n");
  const git_oid text = blob_of(repo, "plain text\n");
  const std::string tree =
      raw_tree(repo, {{"plain.txt", text}, {"run.sh", script}}, {"100755", "100644"});
  write_file(ws / "run.sh", "#!/bin/sh\necho hi\n");
  write_file(ws / "plain.txt", "plain text\n");
  ::chmod((ws / "run.sh").c_str(), 0755);
  ::chmod((ws / "plain.txt").c_str(), 0600);
  first.reset();

  SnapshotManager& engine = restart();
  const auto before = identities();
  auto after = engine.restore_and_snapshot(tree);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(identities(), before);
  EXPECT_EQ(*after, reference());  // every file as 100644, as snapshots record them
}

// Only a blob the repository holds is taken as held: the cache never names a missing object,
// and the restore fails as it would have to write the file, changing nothing.
TEST_F(RestoreSurveyTest, AFileHoldingABlobTheRepositoryLacksIsNotTakenAsHeld) {
  ShadowRepository repo = first->repo();
  git_oid missing;
  ASSERT_EQ(git_odb_hash(&missing, "not stored", 10, GIT_OBJECT_BLOB), 0);
  const std::string tree = raw_tree(repo, {{"f.txt", missing}}, {"100644"});
  write_file(ws / "f.txt", "not stored");
  write_file(ws / "other.txt", "other");
  first.reset();

  SnapshotManager& engine = restart();
  const auto before = identities();
  auto restored = engine.restore_snapshot(tree);
  ASSERT_FALSE(restored);
  EXPECT_EQ(identities(), before);
  EXPECT_FALSE(engine.stat_cache().trusted_blob("f.txt", stat_of(ws / "f.txt")));
}

TEST_F(RestoreSurveyTest, AFileChangedWhileTheRestoreReadsItTeachesTheCacheNothing) {
  write_file(ws / "f", "tree bytes");
  write_file(ws / "g", "steady");
  const std::string tree = snapshot(*first);
  first.reset();
  write_file(ws / "f", "othr bytes");  // the same size: it is read
  // Stamped in the past, so that the write below surely gives it other stamps.
  const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (ws / "f").c_str(), past, 0), 0);
  const struct stat listed = stat_of(ws / "f");

  SnapshotManager& engine = restart();
  engine.stat_cache().set_before_read([&](const std::string& relative) {
    if (relative == "f") write_file(ws / "f", "tree bytes");  // in place: the same inode
  });
  ASSERT_TRUE(engine.restore_snapshot(tree));
  EXPECT_EQ(stat_of(ws / "f").st_ino, listed.st_ino) << "held when read: kept";
  EXPECT_EQ(read_file(ws / "f"), "tree bytes");
  StatCache& cache = engine.stat_cache();
  EXPECT_FALSE(cache.trusted_blob("f", listed));
  EXPECT_FALSE(cache.trusted_blob("f", stat_of(ws / "f")));
  EXPECT_TRUE(cache.trusted_blob("g", stat_of(ws / "g")));
}

// A folder whose entries the restore's survey taught the cache must not give the tree recorded
// for it before: every file of it is a hit, yet one holds other bytes than that tree says.
TEST_F(RestoreSurveyTest, AFolderTheRestoreTaughtTheCacheHasItsTreeFormattedAgain) {
  SnapshotManager& engine = restart();  // its clock trusts every file at once
  write_file(ws / "sub/e", "first");
  write_file(ws / "sub/f", "steady");
  write_file(ws / "top", "t");
  const std::string before = snapshot(engine);
  take_reads();
  write_file(ws / "sub/e", "other");
  const std::string tree =
      testing::write_nested_tree(engine.repo(),
                                 std::vector<std::pair<std::string, std::string>>{
                                     {"sub/e", "other"},
                                     {"sub/f", "steady"},
                                     {"top", "t"},
                                 })
          .value();
  ASSERT_NE(tree, before);
  ASSERT_TRUE(engine.restore_snapshot(tree));
  EXPECT_EQ(take_reads(), std::set<std::string>{"sub/e"});
  EXPECT_EQ(snapshot(engine), tree);
  EXPECT_TRUE(take_reads().empty()) << "what the restore read is read again";
  EXPECT_EQ(reference(), tree);
}

}  // namespace restore_survey_test
}  // namespace zv
