#include "shadow_git/snapshot_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shadow_fixture.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::git_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

class SnapshotManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { make_manager(dir.path() / "ws", dir.path() / "data"); }

  void make_manager(const fs::path& workspace, const fs::path& data) {
    ws = workspace;
    fs::create_directories(ws);
    auto repo = ShadowRepository::init(data / "shadow");
    ASSERT_TRUE(repo) << repo.error().display();
    manager.emplace(std::move(*repo), ws, data);
  }
  std::string snapshot() {
    auto tree = manager->create_snapshot();
    EXPECT_TRUE(tree) << tree.error().display();
    return tree ? *tree : "";
  }
  std::string names(const std::string& tree) {
    return git_in(manager->repo().path(), "ls-tree -r --name-only " + tree);
  }

  // The fixture of mixed entries: files, an executable, links, an empty directory and ignored
  // names at several depths.
  void make_fixture() {
    write_file(ws / "src/m.c", "int main;\n");
    write_file(ws / "bin/tool", "#!/bin/sh\n");
    ::chmod((ws / "bin/tool").c_str(), 0755);
    write_file(ws / "docs/x/y.md", "# y\n");
    fs::create_directory_symlink("src", ws / "cache");
    fs::create_symlink("src/m.c", ws / "l.c");
    fs::create_directories(ws / "empty");
    write_file(ws / "web/node_modules/p.js", "p\n");
    write_file(ws / "build/target/t.o", "o\n");
    write_file(ws / ".DS_Store", "d\n");
    write_file(ws / "TARGET.md", "t\n");
    write_file(ws / ".git/HEAD", "ref: x\n");
  }

  TempDir dir;
  fs::path ws;
  std::optional<SnapshotManager> manager;
};

TEST_F(SnapshotManagerTest, CapturesRegularFilesOnlyWithoutIgnoredNames) {
  make_fixture();
  const std::string tree = snapshot();
  EXPECT_EQ(names(tree), "TARGET.md\nbin/tool\ndocs/x/y.md\nsrc/m.c\n");
  const std::string modes = git_in(manager->repo().path(), "ls-tree -r " + tree);
  EXPECT_EQ(modes.find("100755"), std::string::npos);
  EXPECT_EQ(snapshot(), tree);  // unchanged workspace, same tree

  write_file(ws / "a/b/node_modules/x.js", "x");
  write_file(ws / "crates/target/y", "y");
  write_file(ws / "keep/Target", "1");
  write_file(ws / "keep/mytarget", "2");
  write_file(ws / "keep/target.txt", "3");
  EXPECT_EQ(names(snapshot()),
            "TARGET.md\nbin/tool\ndocs/x/y.md\nkeep/Target\nkeep/mytarget\nkeep/target.txt\n"
            "src/m.c\n");
}

TEST_F(SnapshotManagerTest, EmptyOrMissingWorkspacesGiveTheEmptyTree) {
  EXPECT_EQ(snapshot(), kEmptyTree);
  write_file(ws / "node_modules/a.js", "a");
  EXPECT_EQ(snapshot(), kEmptyTree);
  fs::remove_all(ws);
  EXPECT_EQ(snapshot(), kEmptyTree);
}

TEST_F(SnapshotManagerTest, SkipsFilesItCannotReadOrOpenWithoutBlocking) {
  write_file(ws / "ok.txt", "ok");
  ASSERT_EQ(::mkfifo((ws / "q").c_str(), 0644), 0);  // no writer: opening must not block
  write_file(ws / "secret.txt", "s");
  ::chmod((ws / "secret.txt").c_str(), 0);
  const bool can_bypass_permissions = ::geteuid() == 0;
  EXPECT_EQ(names(snapshot()), can_bypass_permissions ? "ok.txt\nsecret.txt\n" : "ok.txt\n");
}

TEST_F(SnapshotManagerTest, TheWorkspacesOwnLocationIsNeverCompared) {
  // A workspace named like an ignored directory, below another ignored name, is walked normally.
  make_manager(dir.path() / "node_modules" / "target", dir.path() / "data2");
  write_file(ws / "f.txt", "f");
  EXPECT_EQ(names(snapshot()), "f.txt\n");

  struct Case {
    fs::path path;
    bool ignored;
  };
  const Case cases[] = {
      {ws / "f.txt", false},        {ws / "a/target/x", true}, {ws / ".DS_Store", true},
      {ws / "a/.gitignore", false}, {"rel/.git/HEAD", true},   {ws / "." / "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(manager->should_ignore(c.path), c.ignored) << c.path;
}

TEST_F(SnapshotManagerTest, DataDirectoryInsideTheWorkspaceIsNeitherCapturedNorOverwritten) {
  make_manager(dir.path() / "ws2", dir.path() / "ws2" / "store");
  write_file(ws / "store/zevirodev.db", "live");
  write_file(ws / "f.txt", "f");
  const std::string tree = snapshot();
  EXPECT_EQ(names(tree), "f.txt\n");
  ASSERT_TRUE(manager->restore_snapshot(tree));
  EXPECT_EQ(read_file(ws / "store/zevirodev.db"), "live");
}

TEST_F(SnapshotManagerTest, RestoreMakesFilesMatchAndLeavesTheRestAlone) {
  make_fixture();
  write_file(ws / "a\\b", "backslash");
  const std::string tree = snapshot();

  fs::remove(ws / "docs/x/y.md");
  write_file(ws / "src/m.c", "changed");
  write_file(ws / "extra/new.txt", "new");
  ASSERT_TRUE(manager->restore_snapshot(tree));

  EXPECT_EQ(read_file(ws / "docs/x/y.md"), "# y\n");
  EXPECT_EQ(read_file(ws / "src/m.c"), "int main;\n");
  EXPECT_FALSE(fs::exists(ws / "extra/new.txt"));
  EXPECT_TRUE(fs::is_directory(ws / "extra"));  // emptied directories stay
  EXPECT_TRUE(fs::is_directory(ws / "empty"));
  EXPECT_TRUE(fs::is_symlink(ws / "cache"));
  EXPECT_TRUE(fs::is_symlink(ws / "l.c"));
  EXPECT_EQ(read_file(ws / "web/node_modules/p.js"), "p\n");
  EXPECT_EQ(read_file(ws / "a\\b"), "backslash");  // collected as a/b, so never deleted
  struct stat st;
  ASSERT_EQ(::stat((ws / "bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SnapshotManagerTest, RestoreFailsWhereADirectoryStandsForATreeFile) {
  write_file(ws / "f", "file");
  const std::string tree = snapshot();
  fs::remove(ws / "f");
  write_file(ws / "f/inner", "x");
  auto r = manager->restore_snapshot(tree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ZevirodevError::Kind::Io);
  EXPECT_FALSE(fs::exists(ws / "f/inner"));  // deleted before the write step
  EXPECT_TRUE(fs::is_directory(ws / "f"));
}

// Writes a tree object byte by byte, with entry names libgit2's builder would refuse.
std::string raw_tree(ShadowRepository& repo,
                     const std::vector<std::pair<std::string, git_oid>>& entries,
                     const std::vector<std::string>& modes) {
  std::string body;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    body += modes[i] + " " + entries[i].first + '\0';
    body.append(reinterpret_cast<const char*>(entries[i].second.id), GIT_OID_RAWSZ);
  }
  return repo.with_repo_mut([&](git_repository* r) {
    git_odb* odb = nullptr;
    git_repository_odb(&odb, r);
    git_oid oid;
    git_odb_write(&oid, odb, body.data(), body.size(), GIT_OBJECT_TREE);
    git_odb_free(odb);
    return git::to_hex(oid);
  });
}

TEST_F(SnapshotManagerTest, RestoreRefusesTreesThatWouldWriteOutsideTheWorkspace) {
  ShadowRepository repo = manager->repo();
  git_oid blob = repo.with_repo_mut([](git_repository* r) {
    git_oid oid;
    git_blob_create_from_buffer(&oid, r, "evil", 4);
    return oid;
  });
  git_oid inner;
  git_oid_fromstr(&inner, raw_tree(repo, {{"x", blob}}, {"100644"}).c_str());
  write_file(ws / "keep.txt", "k");

  for (const std::string name : {"..", "."}) {
    const std::string tree = raw_tree(repo, {{name, inner}}, {"40000"});
    auto r = manager->restore_snapshot(tree);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), "Invalid operation: Invalid path in tree: " + name + "/x");
    EXPECT_TRUE(fs::exists(ws / "keep.txt")) << "nothing may be deleted first";
  }

  // A link in the workspace never leads a write out of it; a planted .git is not written.
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", ws / "cache");
  auto via_link = manager->restore_snapshot(raw_tree(repo, {{"cache", inner}}, {"40000"}));
  EXPECT_FALSE(via_link);
  EXPECT_FALSE(fs::exists(dir.path() / "outside/x"));
  ASSERT_TRUE(manager->restore_snapshot(raw_tree(repo, {{".git", inner}}, {"40000"})));
  EXPECT_FALSE(fs::exists(ws / ".git/x"));
}

TEST_F(SnapshotManagerTest, ReadsFilesAndDirectoriesOfATree) {
  write_file(ws / "a.txt", "A");
  write_file(ws / "src/b.txt", "B");
  write_file(ws / "src/sub/c.txt", "C");
  const std::string tree = snapshot();

  auto file = manager->get_file_at_snapshot(tree, "src/b.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "B");

  struct Failure {
    std::string path;
    ZevirodevError::Kind kind;
    std::string display;
  };
  const Failure failures[] = {
      {"src", ZevirodevError::Kind::Git, ""},
      {"nope.txt", ZevirodevError::Kind::FileNotFound, "File not found: nope.txt"},
      {"", ZevirodevError::Kind::FileNotFound, "File not found: "},
      {"a//a.txt", ZevirodevError::Kind::FileNotFound, "File not found: a//a.txt"},
  };
  for (const auto& f : failures) {
    auto r = manager->get_file_at_snapshot(tree, f.path);
    ASSERT_FALSE(r) << f.path;
    EXPECT_EQ(r.error().kind(), f.kind) << f.path;
    if (!f.display.empty()) {
      EXPECT_EQ(r.error().display(), f.display);
    }
  }

  using Listing = std::vector<std::pair<std::string, bool>>;
  const Listing root{{"a.txt", false}, {"src", true}};
  EXPECT_EQ(manager->list_directory_at_snapshot(tree, "").value(), root);
  EXPECT_EQ(manager->list_directory_at_snapshot(tree, ".").value(), root);
  EXPECT_EQ(manager->list_directory_at_snapshot(tree, "src").value(),
            (Listing{{"b.txt", false}, {"sub", true}}));
  auto not_dir = manager->list_directory_at_snapshot(tree, "a.txt");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().display(), "File not found: a.txt is not a directory");
  auto missing = manager->list_directory_at_snapshot(tree, "zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "File not found: zz");
}

TEST_F(SnapshotManagerTest, TreeIdsAreParsedBeforeAnythingElse) {
  struct Case {
    std::string id;
    ZevirodevError::Kind kind;
  };
  const Case cases[] = {
      {"", ZevirodevError::Kind::InvalidOperation},
      {"xyz", ZevirodevError::Kind::InvalidOperation},
      {std::string(41, 'a'), ZevirodevError::Kind::InvalidOperation},
      {"abc", ZevirodevError::Kind::Git},  // padded with zeros, then not found
      {"4B825DC642CB6EB9A060E54BF8D69288FBEE4904", ZevirodevError::Kind::FileNotFound},
  };
  snapshot();  // writes the empty tree
  for (const auto& c : cases) {
    auto r = manager->get_file_at_snapshot(c.id, "f");
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().kind(), c.kind) << c.id;
    if (c.kind == ZevirodevError::Kind::InvalidOperation) {
      EXPECT_EQ(r.error().display(), "Invalid operation: Invalid OID: " + c.id);
      EXPECT_EQ(manager->restore_snapshot(c.id).error().kind(), c.kind);
      EXPECT_EQ(manager->list_directory_at_snapshot(c.id, "").error().kind(), c.kind);
    }
  }
}

}  // namespace
}  // namespace zv
