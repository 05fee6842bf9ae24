/*
 * Checks that a workspace folder can be captured as a git tree, read through that tree and brought
 * back to it, on real files, links, FIFOs and sockets in a temporary folder. The fixture holds a
 * workspace and a manager whose repository lies under a data folder. A typical test arranges
 * files, takes a snapshot, changes the workspace, restores the tree, then looks at the disk or
 * compares the id of a second snapshot. Trees that a snapshot would not produce are written
 * straight into the repository, to see what a restore refuses and that the refusal comes before
 * any change.
 */
#include "shadow_git/snapshot_manager.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shadow_fixture.hpp"
#include "support/empty_tree.hpp"
#include "support/inode_flag.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::as_unprivileged;
using testing::git_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using testing_support::kEmptyTree;

class SnapshotManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { make_manager(dir.path() / "ws", dir.path() / "data"); }

  // Can be called again in a test to start over with other folders; emplace destroys the former
  // manager first. The repository goes to data/shadow, and the manager is also told the data
  // folder, which it keeps out of its snapshots when it lies in the workspace.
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
  // Full paths of the tree's files, one to a line, in git's byte order: upper case sorts before
  // lower, which is why TARGET.md stands ahead of bin/tool.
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

  // Ignored names match a whole path component at any depth, with case: a/b/node_modules and
  // crates/target drop out, while Target, mytarget and target.txt stay.
  write_file(ws / "a/b/node_modules/x.js", "x");
  write_file(ws / "crates/target/y", "y");
  write_file(ws / "keep/Target", "1");
  write_file(ws / "keep/mytarget", "2");
  write_file(ws / "keep/target.txt", "3");
  EXPECT_EQ(names(snapshot()),
            "TARGET.md\nbin/tool\ndocs/x/y.md\nkeep/Target\nkeep/mytarget\nkeep/target.txt\n"
            "src/m.c\n");
}

// Three ways to have nothing to capture: no entry, an ignored folder alone, no workspace folder at
// all. None is an error, and a folder left without files adds no empty subtree, or the second id
// would differ.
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
  // Root can read a file of mode 0, so what the snapshot holds depends on who runs the test.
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
  // The part below the workspace is what counts, though the workspace's own path holds both
  // node_modules and target. A relative path is judged as it stands, and `.gitignore` is not
  // `.git`.
  const Case cases[] = {
      {ws / "f.txt", false},        {ws / "a/target/x", true}, {ws / ".DS_Store", true},
      {ws / "a/.gitignore", false}, {"rel/.git/HEAD", true},   {ws / "." / "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(manager->should_ignore(c.path), c.ignored) << c.path;
}

// What a killed engine can leave of a file replacement is neither the workspace's file nor
// something a restore may remove; a name of another shape is an ordinary file.
TEST_F(SnapshotManagerTest, AStrayReplacementNameIsNeitherTakenNorRemoved) {
  write_file(ws / "f.txt", "f");
  const std::string tree = snapshot();
  const fs::path strays[] = {ws / ".ostrel-0123456789abcdef.tmp",
                             ws / "f.txt-dir/.ostrel-fedcba9876543210.tmp"};
  for (const auto& stray : strays) write_file(stray, "half");
  // Near misses of the shape `.ostrel-`, sixteen lower-case hex digits, `.tmp`: one goes on after
  // it, the other has upper-case digits. Both are captured like ordinary files, and the restore
  // removes both because its tree lacks them.
  write_file(ws / ".ostrel-0123456789abcdef.tmp.txt", "ordinary");
  write_file(ws / ".ostrel-0123456789ABCDEF.tmp", "ordinary");
  EXPECT_EQ(names(snapshot()),
            ".ostrel-0123456789ABCDEF.tmp\n.ostrel-0123456789abcdef.tmp.txt\nf.txt\n");
  ASSERT_TRUE(manager->restore_snapshot(tree));
  for (const auto& stray : strays) EXPECT_EQ(read_file(stray), "half") << stray;
  EXPECT_FALSE(fs::exists(ws / ".ostrel-0123456789abcdef.tmp.txt"));
  EXPECT_FALSE(fs::exists(ws / ".ostrel-0123456789ABCDEF.tmp"));
  EXPECT_EQ(names(snapshot()), "f.txt\n");
}

TEST_F(SnapshotManagerTest, DataDirectoryInsideTheWorkspaceIsNeitherCapturedNorOverwritten) {
  make_manager(dir.path() / "ws2", dir.path() / "ws2" / "store");
  write_file(ws / "store/zevirodev.db", "live");
  write_file(ws / "f.txt", "f");
  const std::string tree = snapshot();
  EXPECT_EQ(names(tree), "f.txt\n");
  // The tree holds nothing of `store`. If the restore took its files for additions to the
  // workspace, it would delete the live database and the repository it is reading from.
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
  // The tree knows bin/tool as 100644, yet a restore must not take the executable bit from a file
  // whose bytes already match.
  ASSERT_EQ(::stat((ws / "bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

using testing::raw_tree;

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

  // git_treebuilder_insert refuses such names, so the trees are built by raw_tree. The path in the
  // error, such as `../x`, is the file's and not the entry's. keep.txt is in neither tree: a
  // restore that removed extra files before checking paths would delete it.
  for (const std::string name : {"..", "."}) {
    const std::string tree = raw_tree(repo, {{name, inner}}, {"40000"});
    auto r = manager->restore_snapshot(tree);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), "Invalid operation: Invalid path in tree: " + name + "/x");
    EXPECT_TRUE(fs::exists(ws / "keep.txt")) << "nothing may be deleted first";
  }

  // A link in the workspace never leads a write out of it: the link itself is replaced.
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", ws / "cache");
  ASSERT_TRUE(manager->restore_snapshot(raw_tree(repo, {{"cache", inner}}, {"40000"})));
  EXPECT_FALSE(fs::exists(dir.path() / "outside/x"));
  EXPECT_FALSE(fs::is_symlink(ws / "cache"));
  EXPECT_EQ(read_file(ws / "cache/x"), "evil");
}

using testing::blob_of;
using testing::oid_of;

// What stands at `path`, without following a link: 'f' regular file, 'd' directory, 'l' link,
// 'p' FIFO, 's' socket, '-' nothing, '?' anything else.
char kind_at(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return '-';
  if (S_ISREG(st.st_mode)) return 'f';
  if (S_ISDIR(st.st_mode)) return 'd';
  if (S_ISLNK(st.st_mode)) return 'l';
  if (S_ISFIFO(st.st_mode)) return 'p';
  if (S_ISSOCK(st.st_mode)) return 's';
  return '?';
}

// bind creates the socket's file, which stays after the descriptor is closed. The path must fit
// sun_path with its closing zero, hence the strict less-than before the copy; a temporary folder
// with a long path fails the test here.
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(SnapshotManagerTest, RestoreReplacesLinksAndSpecialFilesAtTreePathsWithoutFollowingThem) {
  write_file(ws / "x.txt", "x");
  write_file(ws / "y.txt", "y");
  write_file(ws / "p.txt", "p");
  write_file(ws / "s.txt", "s");
  write_file(ws / "d/f.txt", "f");
  write_file(ws / "e/g/h.txt", "h");
  const std::string tree = snapshot();

  const fs::path outside = dir.path() / "outside";
  write_file(outside / "target.txt", "outside file");
  write_file(outside / "dir/f.txt", "outside folder");
  fs::remove(ws / "x.txt");
  fs::create_symlink(outside / "target.txt", ws / "x.txt");
  fs::remove_all(ws / "d");
  fs::create_directory_symlink(outside / "dir", ws / "d");
  fs::remove_all(ws / "e/g");
  ASSERT_EQ(::mkfifo((ws / "e/g").c_str(), 0644), 0);  // a FIFO where a folder belongs
  fs::remove(ws / "p.txt");
  ASSERT_EQ(::mkfifo((ws / "p.txt").c_str(), 0644), 0);  // no reader: opening it would block
  fs::remove(ws / "s.txt");
  make_socket(ws / "s.txt");
  write_file(ws / "y.txt", "edited");
  fs::create_symlink(outside / "target.txt", ws / "other-link");  // at no tree path

  ASSERT_TRUE(manager->restore_snapshot(tree));
  // kind_at does not follow links, so 'f' shows that a real file took the place of the link, FIFO
  // or socket; read_file alone would also accept a link to the right bytes.
  for (const char* path : {"x.txt", "y.txt", "p.txt", "s.txt", "d/f.txt", "e/g/h.txt"}) {
    EXPECT_EQ(kind_at(ws / path), 'f') << path;
  }
  EXPECT_EQ(kind_at(ws / "d"), 'd');
  EXPECT_EQ(read_file(ws / "x.txt"), "x");
  EXPECT_EQ(read_file(ws / "y.txt"), "y");
  EXPECT_EQ(read_file(ws / "d/f.txt"), "f");
  // Holds although other-link is still there, because links are not captured.
  EXPECT_EQ(snapshot(), tree);
  // A write through the link x.txt would have changed the first file, one through the link d the
  // second.
  EXPECT_EQ(read_file(outside / "target.txt"), "outside file");
  EXPECT_EQ(read_file(outside / "dir/f.txt"), "outside folder");
  EXPECT_EQ(kind_at(ws / "other-link"), 'l');
}

// A folder whose entries cannot be renamed or removed (append-only): a restore rewrites a file
// there in place, and refuses to replace a link there (EPERM), leaving no hidden name behind; the
// file written before the refusal holds the tree's bytes.
TEST_F(SnapshotManagerTest, ARestoreInAnAppendOnlyFolderRewritesInPlaceOrRefusesLeavingNothing) {
  write_file(ws / "kept/a.txt", "a");
  write_file(ws / "kept/b.txt", "b");
  const std::string tree = snapshot();
  write_file(ws / "kept/a.txt", "edited");
  fs::remove(ws / "kept/b.txt");
  fs::create_symlink("a.txt", ws / "kept/b.txt");
  // The inode tells how a.txt was written: a rewrite in place keeps it, a new file renamed over
  // the old one brings another.
  struct stat before {};
  ASSERT_EQ(::stat((ws / "kept/a.txt").c_str(), &before), 0);
  // Set after the edits above, because the flag would also refuse the removal of b.txt.
  testing_support::InodeFlag append_only(ws / "kept", FS_APPEND_FL);
  if (!append_only.set()) GTEST_SKIP() << "this file system keeps no append-only flag";

  const auto r = manager->restore_snapshot(tree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "IO error: Operation not permitted (os error 1)");
  struct stat after {};
  ASSERT_EQ(::stat((ws / "kept/a.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(ws / "kept/a.txt"), "a");
  EXPECT_EQ(kind_at(ws / "kept/b.txt"), 'l');
  // The iterator gives dot files too, so a leftover hidden name would show; its order is
  // unspecified, hence the sort.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ws / "kept")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(SnapshotManagerTest, ARestoreThatCannotCompleteChangesNothing) {
  ShadowRepository repo = manager->repo();
  const git_oid y = blob_of(repo, "tree y");
  const git_oid missing = oid_of("0123456789012345678901234567890123456789");
  git_oid inner;
  git_oid_fromstr(&inner, raw_tree(repo, {{"x", y}}, {"100644"}).c_str());

  // `modes[i]` is the git mode of `entries[i]`. `arrange` puts the obstacle into a freshly made
  // workspace before the reference snapshot is taken.
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::vector<std::pair<std::string, git_oid>> entries;
    std::vector<std::string> modes;
    ZevirodevError::Kind kind;
    std::string display;  // empty: not compared
  };
  // In the first two cases something on disk is in the way. `target` is an ignored name, so no
  // snapshot shows that file, yet it still blocks the folder. In the last two a file entry's id
  // names no blob: m.txt points to no object, or to a tree.
  const Case cases[] = {
      {"a directory where the tree has a file",
       [&] { write_file(ws / "f/inner", "i"); },
       {{"f", y}, {"y.txt", y}},
       {"100644", "100644"},
       ZevirodevError::Kind::Io,
       "IO error: Is a directory (os error 21)"},
      {"an ignored file where the tree needs a folder",
       [&] { write_file(ws / "target", "t"); },
       {{"target", inner}, {"y.txt", y}},
       {"40000", "100644"},
       ZevirodevError::Kind::Io,
       "IO error: Not a directory (os error 20)"},
      {"a blob missing from the repository",
       [] {},
       {{"m.txt", missing}, {"y.txt", y}},
       {"100644", "100644"},
       ZevirodevError::Kind::Git,
       ""},
      {"a tree where the tree has a file's blob",
       [] {},
       {{"m.txt", inner}, {"y.txt", y}},
       {"100644", "100644"},
       ZevirodevError::Kind::Git,
       ""},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case, or the last one's obstacle would still be there. y.txt differs from
    // the tree's and the extra files are absent from it, so an early write or removal would change
    // the id compared below.
    fs::remove_all(ws);
    write_file(ws / "y.txt", "edited");
    write_file(ws / "extra.txt", "extra");
    write_file(ws / "sub/extra.txt", "extra");
    c.arrange();
    const std::string before = snapshot();
    auto r = manager->restore_snapshot(raw_tree(repo, c.entries, c.modes));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display) << c.what;
    }
    EXPECT_EQ(snapshot(), before) << c.what;
    EXPECT_EQ(read_file(ws / "extra.txt"), "extra") << c.what;
  }
}

TEST_F(SnapshotManagerTest, RestoreRefusesEveryAliasOfTheRepositoryFolder) {
  ShadowRepository repo = manager->repo();
  // Git runs the command that core.fsmonitor names, so a config that landed in a repository folder
  // could take effect at a later git call there.
  const git_oid config = blob_of(repo, "[core]\n\tfsmonitor = touch planted\n");
  const git_oid plain = blob_of(repo, "plain");
  git_oid holder;
  git_oid_fromstr(&holder, raw_tree(repo, {{"config", config}}, {"100644"}).c_str());
  write_file(ws / "keep.txt", "k");
  const std::string before = snapshot();

  // Beside case variants these are names that Windows file systems can resolve to `.git`: a
  // trailing dot or space, a stream after a colon, the short name `GIT~1`. z.txt is an ordinary
  // entry that must not be written either: the tree is refused whole.
  for (const std::string name :
       {".git", ".GIT", ".Git", ".git.", ".git ", ".git:x", "GIT~1", "git~1."}) {
    const std::string tree =
        raw_tree(repo, {{name, holder}, {"z.txt", plain}}, {"40000", "100644"});
    auto r = manager->restore_snapshot(tree);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), "Invalid operation: Invalid path in tree: " + name + "/config");
    EXPECT_EQ(snapshot(), before) << name;
    EXPECT_FALSE(fs::exists(ws / name)) << name;
    EXPECT_FALSE(fs::exists(ws / "z.txt")) << name;
  }

  // The same kind of name one level down. a.txt sorts before sub, so its absence shows that the
  // whole tree is checked before the first write.
  git_oid alias;
  git_oid_fromstr(&alias, raw_tree(repo, {{".gIt", holder}}, {"40000"}).c_str());
  const std::string nested =
      raw_tree(repo, {{"a.txt", plain}, {"sub", alias}}, {"100644", "40000"});
  auto r = manager->restore_snapshot(nested);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Invalid operation: Invalid path in tree: sub/.gIt/config");
  EXPECT_FALSE(fs::exists(ws / "a.txt"));
  EXPECT_EQ(snapshot(), before);  // the workspace still snapshots
}

// A file that snapshots cannot read is in none of their trees, so a restore could not bring it
// back. It is therefore kept where a readable extra file such as extra.txt is removed, and not
// replaced where the tree wants a folder.
TEST_F(SnapshotManagerTest, RestoreKeepsFilesASnapshotCouldNotRead) {
  write_file(ws / "a.txt", "a");
  const std::string tree = snapshot();
  git_oid inner;
  ShadowRepository repo = manager->repo();
  git_oid_fromstr(&inner, raw_tree(repo, {{"x", blob_of(repo, "x")}}, {"100644"}).c_str());
  const std::string needs_folder = raw_tree(repo, {{"secret", inner}}, {"40000"});
  write_file(ws / "secret", "mine");
  write_file(ws / "extra.txt", "gone");
  const fs::path root = dir.path();
  // Runs without root's rights, as root would read a mode 0 file anyway. The result is a code: 1
  // for a failed first restore, 2 for a second one that succeeds or fails with another error, 0
  // when both go as expected, 77 when privileges cannot be dropped.
  const int status = as_unprivileged(root, [&] {
    ::chmod((ws / "secret").c_str(), 0);
    if (!manager->restore_snapshot(tree)) return 1;
    auto r = manager->restore_snapshot(needs_folder);
    if (r || r.error().display() != "IO error: Not a directory (os error 20)") return 2;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(status, 0);
  ::chmod((ws / "secret").c_str(), 0644);
  EXPECT_EQ(read_file(ws / "secret"), "mine");
  EXPECT_FALSE(fs::exists(ws / "extra.txt"));
  EXPECT_EQ(read_file(ws / "a.txt"), "a");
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
  // `src` exists but is a tree and not a blob, so it fails as a git error; a name with no entry,
  // the empty path and a path with an empty component count as files not found.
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
  // The flag is true for a directory. A listing goes one level deep, and "" and "." both mean the
  // root.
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
  // Forty-one digits are too many, whereas three are padded to a valid id that names nothing. The
  // last id is the empty tree's in upper case: the tree is found, so the failure moves on to the
  // file.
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
