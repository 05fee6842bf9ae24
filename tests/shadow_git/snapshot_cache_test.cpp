// Snapshots that remember files between walks must never give a stale tree: after every kind of
// change, the tree equals the one a walk that remembers nothing gives (and git's own, where git
// can take the work tree). So must the tree a restore tells for the workspace it leaves, and a
// file changed from outside in the same second as a restore is never missed afterwards.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shadow_fixture.hpp"
#include "shadow_git/git_handles.hpp"
#include "shadow_git/large_file_blob.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "shadow_git/stat_cache.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::as_unprivileged;
using testing::blob_of;
using testing::git_in;
using testing::oid_of;
using testing::raw_tree;
using testing::read_file;
using testing::run;
using testing::TempDir;
using testing::write_file;

// Files younger than the cache's margin are never trusted; tests that need hits wait it out.
void wait_until_trusted() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

void set_times(const fs::path& path, const struct stat& like) {
  const timespec times[2] = {like.st_atim, like.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Bytes with no long run of one value, different for every seed, so that a piece stored out of
// place or twice changes the blob.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 31 + i / 4093 + seed * 7) % 251);
  }
  return bytes;
}

std::string hex(const std::optional<git_oid>& id) { return id ? git::to_hex(*id) : "none"; }

// A file's bytes mapped shared and writable: what is written to them is the file's at once. The
// first write to a page stamps the file; later ones, while the page stays dirty, stamp nothing.
class SharedFileMapping {
 public:
  SharedFileMapping(const fs::path& path, std::size_t size) : size_(size) {
    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd) raw_ = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  }
  SharedFileMapping(const SharedFileMapping&) = delete;
  SharedFileMapping& operator=(const SharedFileMapping&) = delete;
  ~SharedFileMapping() {
    if (mapped()) ::munmap(raw_, size_);
  }

  bool mapped() const { return raw_ != MAP_FAILED; }
  char& operator[](std::size_t i) { return static_cast<char*>(raw_)[i]; }

 private:
  void* raw_ = MAP_FAILED;
  std::size_t size_;
};

class SnapshotCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = dir.path() / "ws";
    fs::create_directories(ws);
    cached.emplace(*ShadowRepository::init(dir.path() / "data" / "shadow"), ws,
                   dir.path() / "data");
    uncached.emplace(*ShadowRepository::init(dir.path() / "fresh" / "shadow"), ws,
                     dir.path() / "fresh");
    cached->stat_cache().set_before_read([this](const std::string&) { ++reads; });
  }

  std::string snapshot(const SnapshotManager& manager) {
    auto tree = manager.create_snapshot();
    EXPECT_TRUE(tree) << tree.error().display();
    return tree ? *tree : "";
  }
  // A clock an hour ahead for the cached side: every file looks old enough to trust at once.
  void trust_every_file_at_once() {
    cached->stat_cache().set_clock([] {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + 3'600'000'000'000;
    });
  }
  // The tree of a walk that remembers nothing.
  std::string reference() {
    uncached->stat_cache().clear();
    return snapshot(*uncached);
  }
  // Whether the repository is sound, every object hashing to its id.
  void expect_sound_repository() {
    int status = 0;
    const std::string fsck =
        run("git --git-dir='" + cached->repo().path().string() + "' fsck --full --strict 2>&1",
            &status);
    EXPECT_EQ(status, 0) << fsck;
  }
  // Gives the repository an object, so a large file is hashed before it is stored (an empty
  // repository has none to find, and stores each large file from its one read).
  void hold_an_object() {
    write_file(ws / "seed", "seed");
    snapshot(*cached);
    fs::remove(ws / "seed");
  }
  // Calls `act` on the `call`-th read of `relative` (a large file is read twice once the
  // repository holds objects: hashed, then again when its object is missing); every read is
  // counted.
  void on_read(const std::string& relative, int call, std::function<void()> act) {
    cached->stat_cache().set_before_read(
        [this, relative, call, act = std::move(act),
         seen = std::make_shared<std::atomic<int>>(0)](const std::string& path) {
          ++reads;
          if (path == relative && ++*seen == call) act();
        });
  }
  std::string subtree(const std::string& tree, const std::string& path, const fs::path& repo = {}) {
    return git_in(repo.empty() ? cached->repo().path() : repo, "rev-parse " + tree + ":" + path);
  }

  // git's own tree of the work tree, leaving out `excluded` folders.
  std::string git_tree(const std::vector<std::string>& excluded) {
    const fs::path git_dir = dir.path() / "git";
    const std::string env = "HOME='" + dir.path().string() + "' GIT_CONFIG_NOSYSTEM=1 ";
    const std::string git = "HOME='" + dir.path().string() +
                            "' GIT_CONFIG_NOSYSTEM=1 git --git-dir='" + git_dir.string() +
                            "' --work-tree='" + ws.string() + "' ";
    if (!fs::exists(git_dir)) {
      run(env + "git init -q --bare '" + git_dir.string() + "' && " + git +
          "config core.fileMode false");
    }
    std::string exclude;
    for (const auto& name : excluded) exclude += "/" + name + "\n";
    write_file(git_dir / "info" / "exclude", exclude);
    std::string out = run(git + "add -A && " + git + "write-tree");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  TempDir dir;
  fs::path ws;
  std::optional<SnapshotManager> cached;
  std::optional<SnapshotManager> uncached;
  std::atomic<int> reads = 0;  // files are read on several threads
};

TEST_F(SnapshotCacheTest, NoChangeOfAnyKindGivesAStaleTree) {
  struct Case {
    std::string name;
    bool git_can_take;  // no links, pipes or unreadable files afterwards
    std::function<void(const fs::path&)> before;
    std::function<void(const fs::path&)> change;
  };
  const auto file = [](const fs::path& c) { write_file(c / "f", "old bytes"); };
  const std::vector<Case> cases = {
      {"new bytes, mtime set back", true, file,
       [](const fs::path& c) {
         const struct stat old = stat_of(c / "f");
         write_file(c / "f", "new bytes");
         set_times(c / "f", old);
       }},
      {"re-created with its old size and mtime", true, file,
       [](const fs::path& c) {
         const struct stat old = stat_of(c / "f");
         fs::remove(c / "f");
         write_file(c / "f", "new bytes");
         set_times(c / "f", old);
       }},
      {"made unreadable", false, file, [](const fs::path& c) { ::chmod((c / "f").c_str(), 0); }},
      {"replaced by a link", false, file,
       [](const fs::path& c) {
         fs::remove(c / "f");
         fs::create_symlink("elsewhere", c / "f");
       }},
      {"replaced by a folder", true, file,
       [](const fs::path& c) {
         fs::remove(c / "f");
         write_file(c / "f" / "inner", "old bytes");
       }},
      {"replaced by a pipe", false, file,
       [](const fs::path& c) {
         fs::remove(c / "f");
         ::mkfifo((c / "f").c_str(), 0644);
       }},
      {"another file renamed over it", true,
       [](const fs::path& c) {
         write_file(c / "f", "old bytes");
         write_file(c / "g", "new bytes");
         set_times(c / "g", stat_of(c / "f"));
       },
       [](const fs::path& c) { fs::rename(c / "g", c / "f"); }},
      {"folder renamed", true, [](const fs::path& c) { write_file(c / "sub" / "f", "old bytes"); },
       [](const fs::path& c) { fs::rename(c / "sub", c / "moved"); }},
      {"folder emptied", true,
       [](const fs::path& c) {
         write_file(c / "sub" / "f", "old bytes");
         write_file(c / "keep", "k");
       },
       [](const fs::path& c) { fs::remove(c / "sub" / "f"); }},
      {"name added to an unchanged folder", true, file,
       [](const fs::path& c) { write_file(c / "added", "a"); }},
  };
  auto case_dir = [&](std::size_t i) { return ws / ("c" + std::to_string(i)); };
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].before(case_dir(i));
  write_file(ws / "steady" / "s", "unchanged");
  wait_until_trusted();

  const std::string first = snapshot(*cached);
  EXPECT_EQ(first, reference());
  reads = 0;
  EXPECT_EQ(snapshot(*cached), first);
  EXPECT_EQ(reads, 0) << "an unchanged work tree is read again";

  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].change(case_dir(i));
  const std::string second = snapshot(*cached);
  const std::string expected = reference();
  EXPECT_EQ(second, expected);
  std::vector<std::string> not_for_git;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "c" + std::to_string(i);
    EXPECT_EQ(subtree(second, name), subtree(expected, name)) << cases[i].name;
    if (!cases[i].git_can_take) not_for_git.push_back(name);
  }
  const std::string git = git_tree(not_for_git);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].git_can_take) continue;
    const std::string name = "c" + std::to_string(i);
    EXPECT_EQ(subtree(second, name), subtree(git, name, dir.path() / "git")) << cases[i].name;
  }
  EXPECT_EQ(snapshot(*cached), expected);  // and again, from what the changed walk recorded
}

TEST_F(SnapshotCacheTest, RewritesInTheSameSecondAsASnapshotAreNeverMissed) {
  for (int i = 0; i < 20; ++i) write_file(ws / "old" / std::to_string(i), "steady");
  wait_until_trusted();
  for (int round = 0; round < 300; ++round) {
    // Same size every round, written right after the snapshot before returned.
    write_file(ws / "hot", fmt::format("round {:04}", round));
    const std::string tree = snapshot(*cached);
    ASSERT_EQ(tree, reference()) << "round " << round;
    ASSERT_EQ(read_file(ws / "hot"), fmt::format("round {:04}", round));
  }
}

TEST_F(SnapshotCacheTest, AFileChangedWhileItIsReadGetsNoEntry) {
  trust_every_file_at_once();
  write_file(ws / "f", "before");
  write_file(ws / "g", "steady");
  const struct stat listed = stat_of(ws / "f");
  cached->stat_cache().set_before_read([&](const std::string& relative) {
    if (relative == "f") write_file(ws / "f", "after, longer");
  });
  const std::string tree = snapshot(*cached);  // holds the bytes it read
  EXPECT_EQ(tree, reference());
  StatCache& cache = cached->stat_cache();
  EXPECT_FALSE(cache.trusted_blob("f", listed));
  EXPECT_FALSE(cache.trusted_blob("f", stat_of(ws / "f")));
  EXPECT_TRUE(cache.trusted_blob("g", stat_of(ws / "g")));
}

TEST_F(SnapshotCacheTest, AClockSetBackForgetsEverything) {
  std::int64_t offset = 0;
  cached->stat_cache().set_clock([&] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + offset;
  });
  write_file(ws / "a", "a");
  write_file(ws / "b/c", "c");
  offset = 3'600'000'000'000;  // an hour ahead: fresh files look old
  const std::string tree = snapshot(*cached);
  reads = 0;
  EXPECT_EQ(snapshot(*cached), tree);
  EXPECT_EQ(reads, 0);
  offset = 0;  // set back: nothing recorded under the wrong time is trusted
  EXPECT_EQ(snapshot(*cached), tree);
  EXPECT_EQ(reads, 2);
}

TEST_F(SnapshotCacheTest, UnreadableFilesDropOutAndComeBackForAnUnprivilegedUser) {
  // Root reads every file, so the walk runs in a child that has given up root.
  write_file(ws / "f", "bytes");
  write_file(ws / "g", "other");
  ::chmod(dir.path().c_str(), 0755);
  wait_until_trusted();
  const fs::path f = ws / "f";
  const fs::path data = dir.path() / "nobody";
  const int status = as_unprivileged(dir.path(), [&] {
    // Root's home is closed to this user: configuration comes from nowhere.
    ::setenv("HOME", dir.path().c_str(), 1);
    for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL}) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, dir.path().c_str());
    }
    auto repo = ShadowRepository::init(data / "shadow");
    if (!repo) {
      std::fprintf(stderr, "%s\n", repo.error().display().c_str());
      return 3;
    }
    SnapshotManager own(std::move(*repo), ws, data);
    auto names = [&]() -> std::optional<std::string> {
      auto tree = own.create_snapshot();
      if (!tree) return std::nullopt;
      return run("git -C '" + (data / "shadow").string() + "' ls-tree --name-only " + *tree);
    };
    if (names() != "f\ng\n") return 20;
    ::chmod(f.c_str(), 0);
    if (names() != "g\n") return 21;
    ::chmod(f.c_str(), 0644);
    if (names() != "f\ng\n") return 22;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(status, 0);
}

TEST_F(SnapshotCacheTest, AColdWalkOverManyFoldersStoresSoundObjects) {
  // More folders than the walk queues at once, nested, with files small and large: every blob is
  // read and hashed on the workers and written by the walk's own thread.
  for (int i = 0; i < 600; ++i) {
    write_file(ws / fmt::format("d{}/e{}/f", i % 40, i), fmt::format("file {}\n", i));
  }
  std::string large(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  write_file(ws / "large.bin", large);
  write_file(ws / "d0/same-as-large.bin", large);

  const std::string tree = snapshot(*cached);
  EXPECT_EQ(tree, git_tree({}));
  const fs::path repo = cached->repo().path();
  int status = 0;
  const std::string fsck =
      run("git --git-dir='" + repo.string() + "' fsck --full --strict 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  EXPECT_EQ(git_in(repo, "cat-file blob " + tree + ":large.bin"), large);
  EXPECT_EQ(git_in(repo, "cat-file blob " + tree + ":d7/e567/f"), "file 567\n");
}

TEST_F(SnapshotCacheTest, AnObjectThatCannotBeWrittenFailsTheWalkAndTeachesTheCacheNothing) {
  trust_every_file_at_once();
  write_file(ws / "a/one", "one");
  write_file(ws / "b/two", "two");
  ASSERT_EQ(snapshot(*cached), git_tree({}));
  write_file(ws / "a/one", "ONE");
  write_file(ws / "c/three", "three");
  // A file where the loose object's folder must go: no object of that folder can be written.
  const std::string id =
      git_in(cached->repo().path(), "hash-object '" + (ws / "c/three").string() + "'");
  ASSERT_EQ(id.size(), 41u) << id;
  const fs::path blocked = cached->repo().path() / "objects" / id.substr(0, 2);
  fs::remove_all(blocked);
  write_file(blocked, "not a folder");

  auto failed = cached->create_snapshot();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ZevirodevError::Kind::Git) << failed.error().display();

  fs::remove(blocked);
  const std::string tree = snapshot(*cached);
  EXPECT_EQ(tree, git_tree({}));
  EXPECT_EQ(reference(), tree);
  // Every blob the tree names is stored, also those read by the failed walk.
  const fs::path repo = cached->repo().path();
  EXPECT_EQ(git_in(repo, "cat-file blob " + tree + ":a/one"), "ONE");
  EXPECT_EQ(git_in(repo, "cat-file blob " + tree + ":c/three"), "three");
}

TEST_F(SnapshotCacheTest, RestoresWriteOnlyFilesThatDiffer) {
  write_file(ws / "a", "alpha");
  write_file(ws / "sub/b", "bravo");
  write_file(ws / "sub/c", "charlie");
  wait_until_trusted();
  const std::string tree = snapshot(*cached);
  const auto before_a = stat_of(ws / "a");
  const auto before_c = stat_of(ws / "sub/c");

  // The current tree: nothing is rewritten, stamps stay.
  ASSERT_TRUE(cached->restore_snapshot(tree));
  EXPECT_EQ(stat_of(ws / "a").st_mtim.tv_nsec, before_a.st_mtim.tv_nsec);
  EXPECT_EQ(stat_of(ws / "a").st_ctim.tv_nsec, before_a.st_ctim.tv_nsec);

  // Changed from outside right after the snapshot, same size: written back.
  write_file(ws / "sub/b", "BRAVO");
  ASSERT_TRUE(cached->restore_snapshot(tree));
  EXPECT_EQ(read_file(ws / "sub/b"), "bravo");
  EXPECT_EQ(stat_of(ws / "sub/c").st_ctim.tv_nsec, before_c.st_ctim.tv_nsec);

  // Snapshotted in the same second as it was written, then changed again: never trusted.
  write_file(ws / "d", "delta");
  const std::string newer = snapshot(*cached);
  write_file(ws / "d", "DELTA");
  ASSERT_TRUE(cached->restore_snapshot(newer));
  EXPECT_EQ(read_file(ws / "d"), "delta");

  // An older tree: exactly its files.
  write_file(ws / "a", "ALPHA");
  ASSERT_TRUE(cached->restore_snapshot(tree));
  EXPECT_EQ(read_file(ws / "a"), "alpha");
  EXPECT_FALSE(fs::exists(ws / "d"));
  EXPECT_EQ(snapshot(*cached), tree);
  EXPECT_EQ(reference(), tree);
}

// The tree a restore tells for the workspace it leaves is the tree of a walk that remembers
// nothing, right after it, whatever stood in the workspace and whatever the tree holds. Every
// file is trusted at once, so that the restore itself reads only the changed files it compares
// with the tree; any other read is a walk of the workspace after the restore.
TEST_F(SnapshotCacheTest, TheTreeARestoreLeavesIsTheTreeOfAFreshWalk) {
  trust_every_file_at_once();
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "target.txt", "outside file");
  fs::create_directories(outside / "dir");
  struct Case {
    std::string what;
    std::function<std::string()> arrange;  // the workspace before; returns the tree to restore
    std::function<void()> disturb;         // what changes before the restore
    bool walked_again;                     // the workspace is read again to tell its tree
    int compared = 0;  // changed regular files at tree paths, read by the restore to compare
  };
  const auto nothing = [] {};
  const std::vector<Case> cases = {
      {"files changed, deleted and added",
       [&] {
         write_file(ws / "a", "alpha");
         write_file(ws / "sub/b", "bravo");
         write_file(ws / "sub/deep/c", "charlie");
         return snapshot(*cached);
       },
       [&] {
         write_file(ws / "a", "ALPHA, longer");
         fs::remove(ws / "sub/b");
         write_file(ws / "x/new", "new");
       },
       false, 1},
      {"links and a pipe where the tree puts files and folders",
       [&] {
         write_file(ws / "x.txt", "x");
         write_file(ws / "d/f.txt", "f");
         write_file(ws / "e/g/h.txt", "h");
         return snapshot(*cached);
       },
       [&] {
         fs::remove(ws / "x.txt");
         fs::create_symlink(outside / "target.txt", ws / "x.txt");
         fs::remove_all(ws / "d");
         fs::create_directory_symlink(outside / "dir", ws / "d");
         fs::remove_all(ws / "e/g");
         ASSERT_EQ(::mkfifo((ws / "e/g").c_str(), 0644), 0);
         fs::create_symlink(outside / "target.txt", ws / "other-link");
       },
       false},
      {"an executable, links, an empty folder and ignored names in the workspace",
       [&] {
         write_file(ws / "src/m.c", "int main;\n");
         write_file(ws / "bin/tool", "#!/bin/sh\n");
         ::chmod((ws / "bin/tool").c_str(), 0755);
         fs::create_directory_symlink("src", ws / "cache");
         fs::create_directories(ws / "empty");
         write_file(ws / "web/node_modules/p.js", "p\n");
         write_file(ws / ".git/HEAD", "ref: x\n");
         return snapshot(*cached);
       },
       [&] {
         write_file(ws / "src/m.c", "changed");
         write_file(ws / "bin/tool", "#!/bin/bash\n");
         write_file(ws / "extra/new.txt", "new");
       },
       false, 2},
      {"a workspace file whose name holds a backslash",
       [&] {
         write_file(ws / "a\\b", "backslash");
         write_file(ws / "f", "f");
         return snapshot(*cached);
       },
       [&] { write_file(ws / "f", "F"); }, true},
      {"a tree with an executable and a symbolic link entry",
       [&] {
         ShadowRepository r = cached->repo();
         const git_oid x = blob_of(r, "x");
         return raw_tree(r, {{"link", blob_of(r, "target")}, {"plain", x}, {"run.sh", x}},
                         {"120000", "100644", "100755"});
       },
       nothing, true},
      {"a tree with an ignored name and an empty folder",
       [&] {
         ShadowRepository r = cached->repo();
         const git_oid empty = oid_of(raw_tree(r, {}, {}));
         const git_oid inner = oid_of(raw_tree(r, {{"p.js", blob_of(r, "p")}}, {"100644"}));
         return raw_tree(r, {{"empty", empty}, {"f", blob_of(r, "f")}, {"node_modules", inner}},
                         {"40000", "100644", "40000"});
       },
       nothing, true},
      {"a tree whose entries are out of order",
       [&] {
         ShadowRepository r = cached->repo();
         return raw_tree(r, {{"b", blob_of(r, "b")}, {"a", blob_of(r, "a")}}, {"100644", "100644"});
       },
       nothing, true},
      {"the empty tree over a workspace of files",
       [&] {
         write_file(ws / "a", "a");
         write_file(ws / "sub/b", "b");
         ShadowRepository r = cached->repo();
         return raw_tree(r, {}, {});
       },
       nothing, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(ws);
    fs::create_directories(ws);
    const std::string tree = c.arrange();
    c.disturb();
    reads = 0;
    auto after = cached->restore_and_snapshot(tree);
    ASSERT_TRUE(after) << c.what << ": " << after.error().display();
    EXPECT_EQ(*after, reference()) << c.what;
    if (!c.walked_again) {
      EXPECT_EQ(*after, tree) << c.what;
      EXPECT_EQ(reads, c.compared) << c.what << ": the workspace was read again";
    }
    EXPECT_EQ(snapshot(*cached), *after) << c.what;
  }
}

TEST_F(SnapshotCacheTest, FilesChangedFromOutsideInTheSecondOfARestoreAreNeverMissed) {
  for (int i = 0; i < 20; ++i) write_file(ws / "old" / std::to_string(i), "steady");
  write_file(ws / "hot", "version a");
  const std::string a = snapshot(*cached);
  write_file(ws / "hot", "version b");
  const std::string b = snapshot(*cached);
  for (int round = 0; round < 100; ++round) {
    const std::string& target = round % 2 == 0 ? a : b;
    // Changed right before the restore, in the second of the snapshot before it.
    write_file(ws / "hot", fmt::format("before {:02}", round));
    auto after = cached->restore_and_snapshot(target);
    ASSERT_TRUE(after) << after.error().display();
    ASSERT_EQ(*after, target) << "round " << round;
    ASSERT_EQ(*after, reference()) << "round " << round;
    // Changed right after it: same size, and the very stamps the restore left.
    struct stat restored;
    ASSERT_EQ(::stat((ws / "hot").c_str(), &restored), 0);
    write_file(ws / "hot", fmt::format("after {:03}", round));
    const timespec times[2] = {restored.st_atim, restored.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (ws / "hot").c_str(), times, 0), 0);
    ASSERT_EQ(snapshot(*cached), reference()) << "round " << round;
  }
}

TEST_F(SnapshotCacheTest, FilesNoSnapshotCanReadAreKeptAndLeftOutOfTheTree) {
  // Root reads every file, so the restores run in a child that has given up root.
  ::chmod(dir.path().c_str(), 0755);
  const fs::path root = dir.path();
  const int status = as_unprivileged(root, [&] {
    ::setenv("HOME", root.c_str(), 1);
    for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL}) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, root.c_str());
    }
    auto own_repo = ShadowRepository::init(root / "own" / "shadow");
    auto fresh_repo = ShadowRepository::init(root / "fresh-own" / "shadow");
    if (!own_repo || !fresh_repo) return 10;
    SnapshotManager own(std::move(*own_repo), ws, root / "own");
    SnapshotManager fresh(std::move(*fresh_repo), ws, root / "fresh-own");
    const auto walk = [&]() -> std::string {
      fresh.stat_cache().clear();
      auto tree = fresh.create_snapshot();
      return tree ? *tree : "";
    };
    write_file(ws / "a.txt", "a");
    write_file(ws / "wo", "write-only");
    const std::string with_wo = *own.create_snapshot();
    fs::remove(ws / "wo");
    const std::string just_a = *own.create_snapshot();

    // A file the tree lacks that no snapshot can read stays, and is in no tree.
    write_file(ws / "secret", "mine");
    ::chmod((ws / "secret").c_str(), 0);
    write_file(ws / "extra.txt", "gone");
    auto after = own.restore_and_snapshot(just_a);
    if (!after || *after != just_a || *after != walk()) return 1;
    if (fs::exists(ws / "extra.txt")) return 2;
    ::chmod((ws / "secret").c_str(), 0644);
    if (read_file(ws / "secret") != "mine") return 3;
    fs::remove(ws / "secret");

    // A tree file standing where a file only its writer may write: rewritten with that mode, so
    // the tree the restore leaves does not hold it.
    write_file(ws / "wo", "edited....");
    ::chmod((ws / "wo").c_str(), 0200);
    after = own.restore_and_snapshot(with_wo);
    if (!after || *after != walk() || *after != just_a) return 4;
    struct stat st;
    if (::stat((ws / "wo").c_str(), &st) != 0 || (st.st_mode & 0777) != 0200) return 5;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(status, 0);
  ::chmod((ws / "wo").c_str(), 0644);
  EXPECT_EQ(read_file(ws / "wo"), "write-only");
}

TEST_F(SnapshotCacheTest, LargeFilesAreWrittenWholeFromLooseAndPackedObjects) {
  // Above the size that is streamed rather than read whole, and one below it.
  std::string large(9 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 253);
  write_file(ws / "large.bin", large);
  write_file(ws / "sub/small.txt", "small");
  const std::string tree = snapshot(*cached);
  for (const bool packed : {false, true}) {
    if (packed) {
      run("git --git-dir='" + cached->repo().path().string() + "' repack -adq");
    }
    write_file(ws / "large.bin", "replaced");
    fs::remove(ws / "sub/small.txt");
    auto after = cached->restore_and_snapshot(tree);
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(*after, tree) << (packed ? "packed" : "loose");
    EXPECT_EQ(read_file(ws / "large.bin"), large) << (packed ? "packed" : "loose");
    EXPECT_EQ(read_file(ws / "sub/small.txt"), "small");
  }
  EXPECT_EQ(reference(), tree);
}

TEST_F(SnapshotCacheTest, FilesTooLargeToHoldAreStoredInPiecesUnderGitsIds) {
  trust_every_file_at_once();
  const std::vector<std::size_t> sizes = {kLargeFileBytes, kLargeFileBytes + 1,
                                          3 * kLargeFileBytes + 12345};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    write_file(ws / ("big" + std::to_string(i)), pattern(sizes[i], i));
  }
  write_file(ws / "sub" / "same-as-big1", pattern(sizes[1], 1));
  write_file(ws / "small", "small");

  const std::string tree = snapshot(*cached);
  EXPECT_EQ(tree, git_tree({}));
  EXPECT_EQ(reads, 5);  // the repository held nothing to find: each file is stored from one read
  expect_sound_repository();
  const fs::path repo = cached->repo().path();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_TRUE(git_in(repo, "cat-file blob " + tree + ":big" + std::to_string(i)) ==
                pattern(sizes[i], i))
        << sizes[i];
  }
  // Remembered like any file: not read again.
  reads = 0;
  EXPECT_EQ(snapshot(*cached), tree);
  EXPECT_EQ(reads, 0);
  // Forgotten, they are hashed again but found stored: not read again to be stored.
  cached->stat_cache().clear();
  EXPECT_EQ(snapshot(*cached), tree);
  EXPECT_EQ(reads, 5);
}

TEST_F(SnapshotCacheTest, ALargeFileThatCannotBeStoredFailsTheSnapshotWithTheStoresError) {
  // A file standing where the object's fan-out folder must go makes its store fail, whether it
  // comes from the one read of an empty repository or after a hash found the object missing.
  trust_every_file_at_once();
  const fs::path objects = cached->repo().path() / "objects";
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty repository" : "repository holding objects");
    if (!empty) hold_an_object();
    const std::string bytes = pattern(kLargeFileBytes + 1, empty ? 7 : 8);
    write_file(ws / "big", bytes);
    write_file(ws / "sub" / "other", pattern(kLargeFileBytes + 2, 9));
    const fs::path blocker = objects / git::to_hex(git::hash_blob(bytes)).substr(0, 2);
    ASSERT_FALSE(fs::exists(blocker));
    write_file(blocker, "not a folder");
    auto failed = cached->create_snapshot();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display().rfind("Git error: ", 0), 0u) << failed.error().display();
    fs::remove(blocker);
    EXPECT_EQ(snapshot(*cached), reference());
    expect_sound_repository();
  }
}

TEST_F(SnapshotCacheTest, ALargeFileChangedBeforeItIsStoredIsStoredAsReadThenAndGetsNoEntry) {
  struct Case {
    std::string name;
    // Changes the file and returns the bytes the writer will find through its descriptor.
    std::function<std::string(const fs::path&, const std::string& before)> change;
  };
  const std::size_t size = kLargeFileBytes + 4096;
  const std::vector<Case> cases = {
      {"grown",
       [](const fs::path& f, const std::string& before) {
         std::ofstream(f, std::ios::binary | std::ios::app) << "appended";
         return before + "appended";
       }},
      {"shrunk, still large",
       [](const fs::path& f, const std::string& before) {
         fs::resize_file(f, kLargeFileBytes + 7);
         return before.substr(0, kLargeFileBytes + 7);
       }},
      {"shrunk to a few bytes",
       [](const fs::path& f, const std::string& before) {
         fs::resize_file(f, 3);
         return before.substr(0, 3);
       }},
      {"same size, new bytes, old stamps put back",
       [](const fs::path& f, const std::string& before) {
         const struct stat old = stat_of(f);
         std::string after = before;
         after[kLargeFileBytes / 2] ^= 1;
         std::fstream(f, std::ios::binary | std::ios::in | std::ios::out) << after;
         set_times(f, old);
         return after;
       }},
      {"replaced under its name",
       [](const fs::path& f, const std::string& before) {
         fs::remove(f);
         write_file(f, "a new file");
         return before;  // the descriptor still reads the file the worker hashed
       }},
  };
  hold_an_object();
  for (const bool vouched : {true, false}) {
    SCOPED_TRACE(vouched ? "stamps old enough to vouch" : "fresh stamps");
    if (vouched) trust_every_file_at_once();
    std::vector<std::string> stored(cases.size());
    std::vector<struct stat> listed(cases.size());
    std::mutex changing;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const fs::path f = ws / ("c" + std::to_string(i)) / "big";
      const std::string before = pattern(size, i + (vouched ? 0 : 100));
      write_file(f, before);
      listed[i] = stat_of(f);
    }
    // Every file is changed between its hash and its store.
    std::vector<int> seen(cases.size(), 0);
    cached->stat_cache().set_before_read([&](const std::string& path) {
      std::lock_guard lock(changing);
      for (std::size_t i = 0; i < cases.size(); ++i) {
        if (path != "c" + std::to_string(i) + "/big" || ++seen[i] != 2) continue;
        const fs::path f = ws / path;
        stored[i] = cases[i].change(f, read_file(f));
      }
    });
    const std::string tree = snapshot(*cached);
    cached->stat_cache().set_before_read({});
    expect_sound_repository();
    StatCache& cache = cached->stat_cache();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string relative = "c" + std::to_string(i) + "/big";
      ASSERT_EQ(seen[i], 2) << cases[i].name;
      EXPECT_TRUE(git_in(cached->repo().path(), "cat-file blob " + tree + ":" + relative) ==
                  stored[i])
          << cases[i].name;
      EXPECT_EQ(hex(cache.trusted_blob(relative, listed[i])), "none") << cases[i].name;
      EXPECT_EQ(hex(cache.trusted_blob(relative, stat_of(ws / relative))), "none") << cases[i].name;
    }
    EXPECT_EQ(snapshot(*cached), reference());
  }
}

TEST_F(SnapshotCacheTest, ALargeFileChangedBehindSteadyStampsIsStoredUnderTheIdOfItsNewBytes) {
  trust_every_file_at_once();  // the worker's stat is one the cache would vouch for
  hold_an_object();
  const std::size_t size = kLargeFileBytes + 4096;
  const fs::path repo = cached->repo().path();
  StatCache& cache = cached->stat_cache();
  // The page written before the snapshot can be written back meanwhile, and the change then
  // stamps the file: such a try shows nothing, and the next one takes a new file.
  bool shown = false;
  for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
    const std::string relative = "big" + std::to_string(attempt);
    const fs::path f = ws / relative;
    std::string bytes = pattern(size, attempt);
    write_file(f, bytes);
    SharedFileMapping mapping(f, size);
    ASSERT_TRUE(mapping.mapped()) << f;
    mapping[0] ^= 1;  // dirties the first page: the stamps the walk lists are made now
    bytes[0] ^= 1;
    const FileStamp listed = FileStamp::of(stat_of(f));
    on_read(relative, 2, [&] { mapping[1] ^= 1; });  // after the worker's hash, as it is stored
    bytes[1] ^= 1;
    const std::string tree = snapshot(*cached);
    cache.set_before_read({});
    if (!(FileStamp::of(stat_of(f)) == listed)) continue;
    shown = true;
    ASSERT_TRUE(read_file(f) == bytes);

    expect_sound_repository();
    EXPECT_EQ(subtree(tree, relative), git::to_hex(git::hash_blob(bytes)) + "\n");
    EXPECT_TRUE(git_in(repo, "cat-file blob " + tree + ":" + relative) == bytes);
    EXPECT_EQ(hex(cache.trusted_blob(relative, stat_of(f))), "none");
    // The next snapshot reads it again, and finds its object stored.
    std::atomic<int> reads_of_it = 0;  // the hook runs on every worker
    cache.set_before_read([&](const std::string& path) { reads_of_it += path == relative; });
    EXPECT_EQ(snapshot(*cached), tree);
    cache.set_before_read({});
    EXPECT_EQ(reads_of_it, 1);
    EXPECT_EQ(tree, reference());
  }
  EXPECT_TRUE(shown) << "every try had its page written back before the change";
}

TEST_F(SnapshotCacheTest, AnExceptionInAWalkFailsThatSnapshotAloneAndTeachesTheCacheNothing) {
  struct Case {
    std::string name;
    std::string path;  // the file whose read throws
    int call;          // which read of it throws
    std::function<void()> thrower;
    std::string display;
  };
  const std::string out_of_memory = "IO error: Cannot allocate memory (os error 12)";
  const auto bad_alloc = [] { throw std::bad_alloc(); };
  const std::vector<Case> cases = {
      {"out of memory reading a small file", "small", 1, bad_alloc, out_of_memory},
      {"out of memory hashing a large file", "big", 1, bad_alloc, out_of_memory},
      {"out of memory storing a large file", "big", 2, bad_alloc, out_of_memory},
      {"any other exception", "sub/deep", 1, [] { throw std::runtime_error("walk broke"); },
       "Invalid operation: walk broke"},
  };
  trust_every_file_at_once();
  const std::vector<std::string> paths = {"small", "big", "sub/deep", "steady"};
  for (const auto& path : paths)
    write_file(ws / path, pattern(path == "big" ? kLargeFileBytes + 1 : 10, 0));
  StatCache& cache = cached->stat_cache();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(snapshot(*cached), git_tree({}));  // every file known to the cache
    std::map<std::string, struct stat> known;
    std::map<std::string, std::string> blobs;
    for (const auto& path : paths) {
      known[path] = stat_of(ws / path);
      blobs[path] = hex(cache.trusted_blob(path, known[path]));
      ASSERT_NE(blobs[path], "none") << path;
    }
    write_file(ws / c.path, read_file(ws / c.path) + c.name);  // read again, stored anew
    on_read(c.path, c.call, c.thrower);
    auto failed = cached->create_snapshot();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), c.display);
    // The cache is as the last snapshot left it, the changed file's old entry included.
    for (const auto& [path, st] : known) {
      EXPECT_EQ(hex(cache.trusted_blob(path, st)), blobs[path]) << path;
    }
    cache.set_before_read({});
    EXPECT_EQ(snapshot(*cached), reference());
  }
}

}  // namespace
}  // namespace zv
