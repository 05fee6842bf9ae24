// Objects written without a fresh look at the pack folder: each is sound for libgit2 and for
// git, none is written again while it is held loose or in a pack the repository knows, and a pack
// that a git program adds is known from the point the engine takes it in.
#include "shadow_git/object_writer.hpp"

#include <sys/stat.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shadow_fixture.hpp"
#include "shadow_git/git_handles.hpp"
#include "shadow_git/snapshot_manager.hpp"

namespace zv {
namespace object_writer_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run;
using testing::TempDir;
using testing::write_file;

// Each loose object of the repository at `repo` (its id) with its inode.
std::map<std::string, ino_t> loose_objects(const fs::path& repo) {
  std::map<std::string, ino_t> found;
  for (const auto& entry : fs::recursive_directory_iterator(repo / "objects")) {
    const std::string folder = entry.path().parent_path().filename().string();
    if (entry.is_regular_file() && folder.size() == 2 && folder != "..") {
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      found[folder + entry.path().filename().string()] = st.st_ino;
    }
  }
  return found;
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class ObjectWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = dir.path() / "ws";
    fs::create_directories(ws);
    fs::create_directories(dir.path() / "home");
    open_engine();
  }
  fs::path shadow() const { return dir.path() / "data" / "shadow"; }
  // A handle on the repository as an engine start opens it (its stat cache knows no file).
  void open_engine() {
    auto repo = ShadowRepository::init(shadow());
    ASSERT_TRUE(repo) << repo.error().display();
    manager.emplace(std::move(*repo), ws, dir.path() / "data");
  }
  std::string snapshot() {
    auto tree = manager->create_snapshot();
    EXPECT_TRUE(tree) << tree.error().display();
    return tree ? *tree : "";
  }
  // The git program with an empty home, on `git_dir`; its standard output (and errors).
  std::string git(const fs::path& git_dir, const std::string& args, int* status = nullptr) {
    return run("HOME=" + quoted(dir.path() / "home") +
                   " GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t"
                   " GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t git --git-dir=" +
                   quoted(git_dir) + " " + args + " 2>&1",
               status);
  }
  void expect_strict_fsck() {
    int status = -1;
    const std::string out = git(shadow(), "fsck --full --strict --no-dangling", &status);
    EXPECT_EQ(status, 0) << out;
    // Only notices (an unborn HEAD): no warning, error or missing object.
    std::size_t line = 0;
    while (line < out.size()) {
      EXPECT_TRUE(out.compare(line, 7, "notice:") == 0) << out;
      line = out.find('\n', line);
      line = line == std::string::npos ? out.size() : line + 1;
    }
  }
  std::string blob_through_engine(const std::string& bytes) {
    return manager->repo().with_repo_mut([&](git_repository* r) {
      auto id = git::write_blob_if_missing(r, bytes);
      EXPECT_TRUE(id) << id.error().display();
      return id ? git::to_hex(*id) : "";
    });
  }
  // The bytes of blob `hex` as libgit2 reads them through the engine's repository.
  std::string blob_read_by_library(const std::string& hex) {
    return manager->repo().with_repo([&](git_repository* r) -> std::string {
      git_blob* raw = nullptr;
      const git_oid id = testing::oid_of(hex);
      if (git_blob_lookup(&raw, r, &id) != 0) return "<unreadable>";
      const git::BlobPtr blob(raw);
      return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                         static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    });
  }
  // Files small and large (stored in pieces), an empty one and nested folders.
  void write_workspace(const std::string& tag) {
    for (int i = 0; i < 40; ++i) {
      write_file(ws / fmt::format("d{}/e{}/f{}.txt", i % 4, i % 7, i),
                 fmt::format("{} file {}\n", tag, i));
    }
    write_file(ws / "empty", "");
    std::string large(5 * 1024 * 1024 + 11, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 13) % 249);
    write_file(ws / "large.bin", tag + large);
  }

  TempDir dir;
  fs::path ws;
  std::optional<SnapshotManager> manager;
};

TEST_F(ObjectWriterTest, NewObjectsReadBackThroughTheLibraryAndGitAndPassAStrictCheck) {
  write_workspace("first");
  const std::string first = snapshot();
  // The repository holds objects now: a large file is hashed and looked up before it is stored.
  write_workspace("second");
  write_file(ws / "d1/added.txt", "added\n");
  const std::string second = snapshot();
  ASSERT_NE(first, second);
  const std::string note = blob_through_engine("a note\n");

  for (const std::string& tree : {first, second}) {
    for (const std::string path : {"d2/e2/f2.txt", "large.bin", "empty"}) {
      SCOPED_TRACE(path);
      const std::string id = trimmed(git(shadow(), "rev-parse " + tree + ":" + path));
      const std::string bytes = tree == first ? "first" : "second";
      EXPECT_EQ(git(shadow(), "cat-file blob " + id), blob_read_by_library(id));
      EXPECT_TRUE(blob_read_by_library(id).starts_with(path == "empty" ? "" : bytes));
    }
  }
  EXPECT_EQ(read_file(ws / "large.bin"), git(shadow(), "cat-file blob " + second + ":large.bin"));
  EXPECT_EQ(git(shadow(), "cat-file blob " + note), "a note\n");
  EXPECT_EQ(trimmed(git(shadow(), "cat-file -t " + second + ":d1")), "tree");
  EXPECT_EQ(git(shadow(), "cat-file blob " + second + ":d1/added.txt"), "added\n");
  // Trees and blobs alike: every object is in git's own format under the id of its bytes.
  git(shadow(),
      "update-ref refs/heads/first " + trimmed(git(shadow(), "commit-tree -m f " + first)));
  git(shadow(),
      "update-ref refs/heads/second " + trimmed(git(shadow(), "commit-tree -m s " + second)));
  git(shadow(), "update-ref refs/notes/n " + note);
  expect_strict_fsck();
}

TEST_F(ObjectWriterTest, AnObjectHeldLooseOrPackedIsNotWrittenAgain) {
  write_workspace("held");
  const std::string tree = snapshot();
  // Reachable from a reference, so that a repack takes every object into its pack.
  git(shadow(), "update-ref refs/heads/held " + trimmed(git(shadow(), "commit-tree -m h " + tree)));
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "loose");
    if (packed) {
      int status = -1;
      const std::string out = git(shadow(), "repack -adq", &status);
      ASSERT_EQ(status, 0) << out;
      ASSERT_TRUE(loose_objects(shadow()).empty());
    }
    const std::map<std::string, ino_t> before = loose_objects(shadow());
    // A new start knows no file: every one is read, hashed and looked up again.
    open_engine();
    EXPECT_EQ(snapshot(), tree);
    EXPECT_EQ(blob_through_engine(read_file(ws / "d0/e0/f0.txt")),
              trimmed(git(shadow(), "rev-parse " + tree + ":d0/e0/f0.txt")));
    EXPECT_EQ(loose_objects(shadow()), before);
  }
}

TEST_F(ObjectWriterTest, APackFromOutsideIsLookedForFromThePointItIsTakenIn) {
  blob_through_engine("the engine's first object\n");
  // A pack made by git beside the engine, holding two blobs the engine has not written.
  const fs::path other = dir.path() / "other.git";
  git(other, "init -q --bare");
  const std::string in_pack[2] = {"packed one\n", "packed two\n"};
  std::string ids;
  for (const std::string& bytes : in_pack) {
    write_file(dir.path() / "bytes", bytes);
    ids += git(other, "hash-object -w " + quoted(dir.path() / "bytes"));
  }
  write_file(dir.path() / "ids", ids);
  int status = -1;
  const std::string out = git(other,
                              "pack-objects -q " + quoted(shadow() / "objects/pack/pack") + " <" +
                                  quoted(dir.path() / "ids"),
                              &status);
  ASSERT_EQ(status, 0) << out;

  // A write does not read the pack folder again: the pack is not known yet, so the object is
  // written loose (a second copy, sound all the same).
  const std::string one = blob_through_engine(in_pack[0]);
  EXPECT_TRUE(loose_objects(shadow()).contains(one));
  manager->repo().with_repo_mut([](git_repository* r) {
    const VoidResult taken = git::take_in_new_packs(r);
    EXPECT_TRUE(taken) << taken.error().display();
  });
  const std::string two = blob_through_engine(in_pack[1]);
  EXPECT_FALSE(loose_objects(shadow()).contains(two));
  EXPECT_EQ(blob_read_by_library(two), in_pack[1]);
  expect_strict_fsck();
}

TEST_F(ObjectWriterTest, ABundleImportedThroughTheRepositoryIsKnownToTheNextSnapshot) {
  // The engine's repository is in use before the bundle arrives.
  write_file(ws / "own.txt", "own\n");
  snapshot();
  // Another repository's snapshot, as a bundle: a tree of two files.
  const fs::path other = dir.path() / "other.git";
  git(other, "init -q --bare");
  std::string tree_input;
  for (const std::string name : {"a.txt", "b.txt"}) {
    write_file(dir.path() / name, "from the bundle: " + name + "\n");
    tree_input += "100644 blob " +
                  trimmed(git(other, "hash-object -w " + quoted(dir.path() / name))) + "\t" + name +
                  "\n";
  }
  write_file(dir.path() / "tree-input", tree_input);
  const std::string bundled_tree =
      trimmed(git(other, "mktree <" + quoted(dir.path() / "tree-input")));
  git(other,
      "update-ref refs/snapshots/t/s " + trimmed(git(other, "commit-tree -m s " + bundled_tree)));
  const fs::path bundle = dir.path() / "s.bundle";
  git(other, "bundle create -q " + quoted(bundle) + " refs/snapshots/t/s");

  auto imported = manager->repo().import_bundle(bundle.string());
  ASSERT_TRUE(imported) << imported.error().display();
  const std::map<std::string, ino_t> before = loose_objects(shadow());
  // The workspace now holds the bundle's files alone: the same tree, found whole in the pack.
  fs::remove(ws / "own.txt");
  for (const std::string name : {"a.txt", "b.txt"}) fs::copy_file(dir.path() / name, ws / name);
  EXPECT_EQ(snapshot(), bundled_tree);
  EXPECT_EQ(loose_objects(shadow()), before);
  expect_strict_fsck();
}

TEST_F(ObjectWriterTest, ThreadsStoringTheSameAndOtherObjectsAtOnceLeaveEachOnceAndSound) {
  constexpr int kThreads = 6;
  constexpr int kObjects = 150;
  manager->repo().with_repo_mut([&](git_repository* r) {
    git_odb* raw = nullptr;
    ASSERT_EQ(git_repository_odb(&raw, r), 0);
    const git::OdbPtr odb(raw);
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kObjects; ++i) {
          // Even objects are shared by every thread, odd ones belong to one.
          const std::string bytes = i % 2 == 0 ? fmt::format("shared {}\n", i)
                                               : fmt::format("thread {} object {}\n", t, i);
          if (!git::store_hashed_blob(odb.get(), git::hash_blob(bytes), bytes)) ++failures[t];
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  });
  EXPECT_EQ(loose_objects(shadow()).size(),
            static_cast<std::size_t>(kObjects / 2 + kThreads * kObjects / 2));
  EXPECT_EQ(blob_read_by_library(git::to_hex(git::hash_blob("thread 3 object 7\n"))),
            "thread 3 object 7\n");
  int status = -1;
  const std::string out = git(shadow(), "fsck --full --strict", &status);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace object_writer_test
}  // namespace zv
