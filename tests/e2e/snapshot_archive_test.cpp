// Snapshot archives through the real engine binary: archives read back with the tar program,
// foreign archives built from raw headers, rows and references checked with sqlite3 and git.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "shadow_git/tar_fixture.hpp"
#include "support/inode_flag.hpp"
#include "support/small_tmpfs.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;
using zv::testing::TarEntry;

// Each test gets a fresh temporary folder and no engine. A test lays out files first where the
// engine should find them at its start, then calls start(), and from there drives the engine
// through call() and its wrappers. Results are judged from outside the engine: the workspace
// through the file system, the shadow repository through git, the rows through sqlite3. An answer
// alone is rarely taken as proof.
class SnapshotArchiveE2eTest : public ::testing::Test {
 protected:
  // The workspace is "w" next to a sibling "w2", so that containment by name prefix would show.
  fs::path ws() const { return dir.path() / "w"; }
  // This is the default place of the data folder, and shadow(), db() and archives() all hang from
  // it. A test that starts the engine with --data-dir must build its own paths, as these then
  // point into a folder the engine was not told to use.
  fs::path data() const { return ws() / ".ostrel"; }
  fs::path shadow() const { return data() / "shadow"; }
  fs::path db() const { return data() / "zevirodev.db"; }
  fs::path archives() const { return data() / "archives"; }

  // The workspace is named by --workspace, while in_workspace gets its parent folder. Creating the
  // folder here is harmless when it already exists, so files and mounts may be put in place before
  // the call. Extra arguments follow the fixed ones.
  void start(std::vector<std::string> extra = {}) {
    fs::create_directories(ws());
    std::vector<std::string> args = {"--workspace", ws().string(), "--remote"};
    args.insert(args.end(), extra.begin(), extra.end());
    engine.emplace(EngineProcess::in_workspace(dir.path(), std::move(args)));
  }
  // Gives back the whole answer, error or result, so that a test can compare refusals exactly.
  // Tests that need success check for "result" themselves.
  Json call(std::string_view method, const Json& params) { return engine->request(method, params); }
  // Takes the id straight from the answer. If the call was refused the value is null, and its
  // conversion to std::string throws, which ends the test at that point.
  std::string snapshot(const std::string& run = "r1") {
    return call("createSnapshot", {{"agent_run_id", run}})["result"]["snapshot_id"];
  }
  // The thread id becomes part of the reference names: with the default, an import's references
  // lie under refs/snapshots/ti/. An empty thread is passed on as it is, which one test uses to
  // provoke a bad reference name.
  Json import(const fs::path& archive, const std::string& thread = "ti") {
    return call("importSnapshotArchive",
                {{"archive_path", archive.string()}, {"thread_id", thread}});
  }
  // A gzip file (made by the gzip program) holding the raw tar entries.
  fs::path foreign_archive(const std::vector<TarEntry>& entries, const std::string& name = "f") {
    return gzipped(zv::testing::tar_bytes(entries), name);
  }
  // The archive is written next to the workspace, not in it, so it never shows up in a snapshot or
  // in a comparison of workspace files. Two archives made under one name in the same test would
  // overwrite each other.
  fs::path gzipped(const std::string& tar, const std::string& name) {
    const fs::path path = dir.path() / (name + ".tar.gz");
    const CommandOutput gz = run_program({"gzip", "-n", "-c"}, {}, tar);
    std::ofstream(path, std::ios::binary) << gz.out;
    return path;
  }
  // Lists full reference names, one per element. The default prefix covers the snapshots of all
  // threads; "refs/" widens it to every reference in the repository.
  std::vector<std::string> refs(const std::string& prefix = "refs/snapshots/") {
    return split_lines(git(shadow(), {"for-each-ref", "--format=%(refname)", prefix}));
  }
  // Every workspace file but the data folder's: permission bits, modification time, size and a
  // hash of its bytes.
  std::map<std::string, std::string> workspace_files() const {
    std::map<std::string, std::string> files;
    // The data folder is passed over without descending into it, since the engine writes there
    // during the very calls whose effect on the workspace is being compared. Folders are left out
    // as well, so a stray empty folder shows in everything() but not here.
    for (auto it = fs::recursive_directory_iterator(ws()); it != fs::end(it); ++it) {
      if (it->path() == data()) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory()) continue;
      struct stat st;
      ::lstat(it->path().c_str(), &st);
      // The time goes in with its nanoseconds, so a file rewritten with the same bytes still
      // differs. The std::hash value needs to hold only within this process, as both maps of a
      // comparison are built in the same run.
      const std::string bytes = read_bytes(it->path());
      files[it->path().lexically_relative(ws()).string()] = fmt::format(
          "mode {:o} time {}.{} size {} hash {:x}", st.st_mode & 07777, st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, bytes.size(), std::hash<std::string>{}(bytes));
    }
    return files;
  }

  // Everything in the workspace but the data folder, as lstat sees it: each entry's type and
  // permission bits, a file's time and bytes, a link's target.
  std::map<std::string, std::string> everything() const {
    std::map<std::string, std::string> state;
    for (auto it = fs::recursive_directory_iterator(ws()); it != fs::end(it); ++it) {
      if (it->path() == data()) {
        it.disable_recursion_pending();
        continue;
      }
      struct stat st;
      ::lstat(it->path().c_str(), &st);
      std::string what =
          fmt::format("type {:o} mode {:o}", st.st_mode & S_IFMT, st.st_mode & 07777);
      // Only regular files get a time. A folder's modification time moves whenever an entry is
      // made or removed in it, so an import that was undone correctly would still differ if folder
      // times were compared.
      if (S_ISREG(st.st_mode)) {
        const std::string bytes = read_bytes(it->path());
        what += fmt::format(" time {}.{} size {} hash {:x}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                            bytes.size(), std::hash<std::string>{}(bytes));
      } else if (S_ISLNK(st.st_mode)) {
        what += " -> " + fs::read_symlink(it->path()).string();
      }
      state[it->path().lexically_relative(ws()).string()] = what;
    }
    return state;
  }
  // The user's own files: notes.txt, a folder with a file, a link, each with a mode and time.
  void write_users_workspace() const {
    dir.write_file("w/notes.txt", "the user's notes\n");
    dir.write_file("w/sub/own.txt", "own");
    fs::create_symlink("notes.txt", ws() / "link");
    ::chmod((ws() / "notes.txt").c_str(), 0600);
    const struct timespec t[2] = {{1600000000, 5}, {1600000000, 5}};
    ::utimensat(AT_FDCWD, (ws() / "notes.txt").c_str(), t, 0);
  }

  // Members are destroyed in reverse order, so the engine goes before the folder it works in is
  // removed. Keep this order.
  TempDir dir;
  std::optional<EngineProcess> engine;
};

// The listing is in byte order of the full paths: "b.txt" comes before "b/c.txt" because '.'
// (0x2e) is less than '/' (0x2f), although a plain walk by folder name would visit "b" first.
TEST_F(SnapshotArchiveE2eTest, ArchivesListEveryFileWithFixedModesTimesAndBytes) {
  dir.write_file("w/a.txt", "a");
  dir.write_file("w/b.txt", "b");
  dir.write_file("w/b/c.txt", "c");
  start();
  const std::string s = snapshot();
  const Json made = call("createSnapshotArchive", {{"snapshot_id", s}});
  const fs::path path = archives() / (s + ".tar.gz");
  EXPECT_EQ(made["result"], Json({{"archive_path", path.string()}, {"file_count", 3}}))
      << made.dump();
  EXPECT_EQ(run_program({"tar", "-tzf", path.string()}).out, "a.txt\nb.txt\nb/c.txt\n");
  // tar prints times in the local zone, so TZ is fixed to UTC; elsewhere the archive's time, one
  // second after the epoch, could print as another hour or even as 1969.
  const auto lines =
      split_lines(run_program({"tar", "-tvzf", path.string()}, {}, {}, {{"TZ", "UTC"}}).out);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("-rw-r--r-- 0/0 ", 0), 0u) << line;
    EXPECT_NE(line.find(" 1970-01-01 00:00 "), std::string::npos) << line;
  }
  const std::string first = read_bytes(path);
  // The explicit length of 10 is needed because the header holds zero bytes, at which the string
  // constructor would otherwise stop. The time field of the gzip header is zero, so the moment of
  // creation leaves no trace.
  EXPECT_EQ(first.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
  // A second call writes to the same path, and the bytes must come out identical: an archive
  // depends on its snapshot and on nothing else.
  ASSERT_TRUE(call("createSnapshotArchive", {{"snapshot_id", s}}).contains("result"));
  EXPECT_EQ(read_bytes(path), first);
}

TEST_F(SnapshotArchiveE2eTest, SnapshotsWithoutAReferenceAndUnknownIdsAndBadParams) {
  start();
  ASSERT_TRUE(call("fs_write", {{"path", (ws() / "x.txt").string()},
                                {"content", "x"},
                                {"context", {{"agent_run_id", "r1"}}}})
                  .contains("result"));
  // The fs_write above recorded snapshots that have a row but no git reference. The newest of them
  // is taken, and it can still be archived because its row holds the tree hash.
  const std::string after =
      sqlite(db(), "SELECT id FROM snapshots WHERE git_ref IS NULL ORDER BY rowid DESC LIMIT 1");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(call("createSnapshotArchive", {{"snapshot_id", after}})["result"]["file_count"], 1);

  EXPECT_EQ(call("createSnapshotArchive", {{"snapshot_id", "x"}})["error"],
            Json({{"code", -32030}, {"message", "Snapshot not found: x"}}));
  EXPECT_EQ(call("importSnapshotArchive", Json::array({"p", "t"}))["error"],
            Json({{"code", -32700},
                  {"message",
                   "JSON error: invalid length 2, expected struct ImportArchiveParams with 4 "
                   "elements"}}));
  // The archive's path is built from the id, so "../../escape" would turn
  // archives()/../../escape.tar.gz into a file in the workspace itself. No client call yields such
  // an id, hence the row is put in by hand. The search below covers the whole temporary folder, to
  // catch the file wherever it might land.
  sqlite(db(),
         "INSERT INTO snapshots (id, tree_hash, created_at) VALUES ('../../escape', "
         "'4b825dc642cb6eb9a060e54bf8d69288fbee4904', '2024-01-01T00:00:00+00:00')");
  EXPECT_EQ(call("createSnapshotArchive", {{"snapshot_id", "../../escape"}})["error"],
            Json({{"code", -32600},
                  {"message",
                   "Invalid operation: Snapshot id cannot be used as a file name: ../../escape"}}));
  EXPECT_EQ(run_program({"find", dir.path().string(), "-name", "escape*"}).out, "");
  EXPECT_EQ(call("createSnapshotArchive", Json())["error"]["message"],
            "JSON error: invalid type: null, expected struct SnapshotIdParam");
}

TEST_F(SnapshotArchiveE2eTest, ImportKeepsOtherFilesBetweenASafetyReferenceAndANewSnapshot) {
  dir.write_file("w/a.txt", "archived");
  start();
  const std::string s = snapshot();
  const std::string archive =
      call("createSnapshotArchive", {{"snapshot_id", s}})["result"]["archive_path"];
  // The file now differs from the archive in bytes and in mode, and keep.txt is unknown to the
  // archive. The import has to reset the first completely and leave the second alone.
  dir.write_file("w/a.txt", "changed");
  ::chmod((ws() / "a.txt").c_str(), 0755);
  dir.write_file("w/keep.txt", "keep");

  const Json answer =
      call("importSnapshotArchive",
           {{"archive_path", archive}, {"thread_id", "ti"}, {"remote_environment_id", "env-far"}});
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const Json& r = answer["result"];
  const std::string id = r["snapshot_id"];
  const std::string previous = r["previous_snapshot_id"];
  // Pins the order of the two members in the answer. The quote in front of the second search text
  // matters: without it the search would match inside "previous_snapshot_id".
  EXPECT_LT(answer.dump().find("previous_snapshot_id"), answer.dump().find("\"snapshot_id"));
  EXPECT_EQ(read_bytes(ws() / "keep.txt"), "keep");
  EXPECT_EQ(read_bytes(ws() / "a.txt"), "archived");
  struct stat st;
  ASSERT_EQ(::stat((ws() / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_mtime, 1);

  EXPECT_EQ(git(shadow(), {"rev-parse", "refs/snapshots/ti/" + id}), r["tree_hash"]);
  // The safety reference holds the workspace as it was before the import, with "changed" in a.txt,
  // so its tree must differ from the new one.
  EXPECT_NE(git(shadow(), {"rev-parse", "refs/snapshots/ti/" + previous}), r["tree_hash"]);
  // The safety state exists as a git reference only. It has no row in snapshots, so asking for it
  // by id gives the same code as an unknown id.
  EXPECT_EQ(call("get_snapshot", {{"id", previous}})["error"]["code"], -32030);
  // quote() prints a missing value as NULL; without it, sqlite3 would show NULL and an empty
  // string alike.
  EXPECT_EQ(sqlite(db(),
                   "SELECT quote(agent_run_id), quote(description), thread_id, git_ref "
                   "FROM snapshots WHERE id = '" +
                       id + "'"),
            "NULL|NULL|ti|refs/snapshots/ti/" + id);
  EXPECT_EQ(sqlite(db(),
                   "SELECT snapshot_id, quote(remote_snapshot_ref_id), "
                   "remote_environment_id, import_method, previous_snapshot_id "
                   "FROM snapshot_imports"),
            id + "|NULL|env-far|archive|" + previous);
}

// Importing the archive of a snapshot the workspace mostly still holds: a file with the same
// bytes and mode is kept (its inode stays) and given the archive's times; one whose bytes changed
// becomes a new file with the archive's bytes. The new snapshot is the archived tree.
TEST_F(SnapshotArchiveE2eTest, AFileTheWorkspaceStillHoldsIsKeptWithTheArchivesTimes) {
  dir.write_file("w/same.txt", "same bytes");
  dir.write_file("w/edited.txt", "archived");
  start();
  const std::string s = snapshot();
  const std::string archive =
      call("createSnapshotArchive", {{"snapshot_id", s}})["result"]["archive_path"];
  // The new text has the same eight characters' length as the archived one, so a comparison by
  // size alone would wrongly keep this file.
  dir.write_file("w/edited.txt", "ARCHIVED");
  // Moves the kept file's time away from the archive's. The time 1 found after the import must
  // then have been set by it, while the unchanged inode shows that the file was not replaced.
  const struct timespec t[2] = {{1600000000, 5}, {1600000000, 5}};
  ::utimensat(AT_FDCWD, (ws() / "same.txt").c_str(), t, 0);
  struct stat same_before, edited_before;
  ASSERT_EQ(::stat((ws() / "same.txt").c_str(), &same_before), 0);
  ASSERT_EQ(::stat((ws() / "edited.txt").c_str(), &edited_before), 0);

  const Json answer = import(archive);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  struct stat same, edited;
  ASSERT_EQ(::stat((ws() / "same.txt").c_str(), &same), 0);
  ASSERT_EQ(::stat((ws() / "edited.txt").c_str(), &edited), 0);
  EXPECT_EQ(same.st_ino, same_before.st_ino);
  EXPECT_EQ(same.st_mtime, 1);  // (its access time is the after snapshot's read)
  EXPECT_EQ(read_bytes(ws() / "same.txt"), "same bytes");
  EXPECT_NE(edited.st_ino, edited_before.st_ino);
  EXPECT_EQ(edited.st_mtime, 1);
  EXPECT_EQ(read_bytes(ws() / "edited.txt"), "archived");
  EXPECT_EQ(answer["result"]["tree_hash"],
            call("get_snapshot", {{"id", s}})["result"]["tree_hash"]);
}

TEST_F(SnapshotArchiveE2eTest, ClimbingAndRootedEntries) {
  start();
  // Entries with ".." in their names are skipped, not fatal: the import succeeds without them.
  // That holds even for "a/../e2", which would resolve to a place inside the workspace. A leading
  // "/" or "./" is dropped instead, so "/abs.txt" lands at the workspace root.
  const fs::path archive = foreign_archive({{.name = "../e1", .data = "x"},
                                            {.name = "a/../e2", .data = "x"},
                                            {.name = "/abs.txt", .data = "abs"},
                                            {.name = "./dot/ok.txt", .data = "ok"}});
  ASSERT_TRUE(import(archive).contains("result"));
  EXPECT_FALSE(fs::exists(dir.path() / "e1"));
  EXPECT_FALSE(fs::exists(ws() / "e2"));
  EXPECT_EQ(read_bytes(ws() / "abs.txt"), "abs");
  EXPECT_EQ(read_bytes(ws() / "dot/ok.txt"), "ok");
}

TEST_F(SnapshotArchiveE2eTest, ALinkToTheSiblingStopsTheImportAfterTheSafetyReference) {
  fs::create_directories(dir.path() / "w2");
  start();
  // The link is made after start(), which creates the workspace folder. Its target ends in "w2",
  // so a check that merely compares the text of paths with the prefix ".../w" would take it as
  // lying inside.
  fs::create_directory_symlink("../w2", ws() / "sib");
  const fs::path archive = foreign_archive({{.name = "first.txt", .data = "1"},
                                            {.name = "sib/x.txt", .data = "x"},
                                            {.name = "last.txt", .data = "l"}});
  const Json answer = import(archive);
  EXPECT_EQ(answer["error"]["code"], -32000) << answer.dump();
  EXPECT_TRUE(std::string(answer["error"]["message"])
                  .ends_with("; the workspace was put back as it was before the import"))
      << answer.dump();
  EXPECT_FALSE(fs::exists(dir.path() / "w2/x.txt"));
  EXPECT_FALSE(fs::exists(ws() / "first.txt"));
  EXPECT_FALSE(fs::exists(ws() / "last.txt"));
  // The safety reference is made before unpacking and stays after the failure, while no snapshot
  // row is written.
  EXPECT_EQ(refs("refs/snapshots/ti/").size(), 1u);
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM snapshots"), "0");
}

TEST_F(SnapshotArchiveE2eTest, TheRepositoryAndDataFoldersAndOutsideLinksAreSkipped) {
  start();
  snapshot();  // the database is in use
  // Type '2' is a symbolic link in tar. The first two entries name folders that an import must not
  // touch; the four links after them point to an absolute path, above the workspace, or into those
  // same folders. The last two entries show that a harmless file and a link to it still come
  // through.
  const fs::path archive = foreign_archive({
      {.name = ".git/hooks/post-commit", .data = "#!/bin/sh\n"},
      {.name = ".ostrel/zevirodev.db", .data = "not a database"},
      {.name = "abs", .type = '2', .link = "/etc/passwd"},
      {.name = "up", .type = '2', .link = "../../x"},
      {.name = "g", .type = '2', .link = ".git/hooks"},
      {.name = "d", .type = '2', .link = ".ostrel"},
      {.name = "ok.txt", .data = "ok"},
      {.name = "in", .type = '2', .link = "ok.txt"},
  });
  ASSERT_TRUE(import(archive).contains("result"));
  for (const char* gone : {".git", "abs", "up", "g", "d"}) {
    // symlink_status looks at the link itself. A plain exists() would follow it and report a
    // dangling link as absent, so a link that was wrongly created could go unnoticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws() / gone))) << gone;
  }
  EXPECT_EQ(read_bytes(ws() / "ok.txt"), "ok");
  EXPECT_EQ(fs::read_symlink(ws() / "in"), "ok.txt");
  EXPECT_EQ(sqlite(db(), "pragma integrity_check"), "ok");
}

TEST_F(SnapshotArchiveE2eTest, ImportsThatFailBeforeOrWhileReading) {
  start();
  dir.write_file("w/a.txt", "a");
  EXPECT_EQ(import(dir.path() / "missing.tar.gz")["error"],
            Json({{"code", -32060},
                  {"message", "File not found: " + (dir.path() / "missing.tar.gz").string()}}));
  // A missing archive is noticed before the safety reference is made, so not even that is left
  // behind.
  EXPECT_TRUE(refs().empty());

  const fs::path archive = foreign_archive({{.name = "a.txt", .data = "new"}});
  // An empty thread gives a reference name with two slashes in a row, which git does not accept.
  // The import stops at its safety reference, before any file is touched.
  const Json empty_thread = import(archive, "");
  EXPECT_EQ(empty_thread["error"]["code"], -32600);
  EXPECT_EQ(std::string(empty_thread["error"]["message"])
                .rfind("Invalid operation: Failed to create ref 'refs/snapshots//", 0),
            0u)
      << empty_thread.dump();
  EXPECT_EQ(read_bytes(ws() / "a.txt"), "a");

  const fs::path text = dir.write_file("plain.txt", "not an archive");
  const fs::path tar =
      dir.write_file("plain.tar", zv::testing::tar_bytes({{.name = "a.txt", .data = "t"}}));
  // One file is plain text and the other a valid tar stream that is not compressed. Both are
  // refused, since an archive must be gzip data.
  for (const fs::path& p : {text, tar}) {
    EXPECT_EQ(import(p)["error"]["code"], -32000) << p;
  }
  EXPECT_EQ(read_bytes(ws() / "a.txt"), "a");
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM snapshots"), "0");
}

TEST_F(SnapshotArchiveE2eTest, AFileLargerThanTheDiskFailsTheImportAndTheEngineGoesOn) {
  dir.write_file("w/a.txt", "a");
  start();
  // 1.5 KB of archive for a sparse file of 10 TiB.
  const fs::path archive = gzipped(
      zv::testing::tar_sparse_entry("big", 10ULL << 40) + std::string(1024, '\0'), "sparse");
  EXPECT_EQ(
      import(archive)["error"],
      Json({{"code", -32000}, {"message", "IO error: No space left on device (os error 28)"}}));
  // The expected message carries no note about putting the workspace back: the size is refused
  // before anything is written. The snapshot that follows confirms that no part of the file stayed
  // and that the engine still answers.
  EXPECT_FALSE(fs::exists(ws() / "big"));
  const Json after = call("createSnapshot", {{"agent_run_id", "r1"}});
  ASSERT_TRUE(after.contains("result")) << after.dump();
  EXPECT_EQ(git(shadow(), {"ls-tree", "--name-only", after["result"]["tree_hash"]}), "a.txt");
}

TEST_F(SnapshotArchiveE2eTest, AChainOfLinksLeavesNoLinkPointingOutside) {
  start();
  // Each link looks inside by its words; resolved on disk, every one climbs one more level.
  const fs::path archive = foreign_archive({{.name = "a/b", .type = '2', .link = ".."},
                                            {.name = "a/c1", .type = '2', .link = "b/.."},
                                            {.name = "a/c2", .type = '2', .link = "c1/.."},
                                            {.name = "a/c3", .type = '2', .link = "c2/.."},
                                            {.name = "a/c1/x.txt", .data = "x"}});
  const Json answer = import(archive);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const std::string root = fs::canonical(ws()).string();
  for (const auto& e : fs::recursive_directory_iterator(ws())) {
    if (!e.is_symlink()) continue;
    // realpath resolves the whole chain and returns memory from malloc, which is why free is the
    // deleter. It gives null for a link whose target does not exist; such a link leads nowhere and
    // is passed over.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(e.path().c_str(), nullptr),
                                                     &std::free);
    if (!real) continue;  // dangling
    const std::string target = real.get();
    // The slash after the root is part of the comparison, so a sibling folder whose name merely
    // begins with the workspace's name does not count as inside.
    EXPECT_TRUE(target == root || target.rfind(root + "/", 0) == 0) << e.path() << " -> " << target;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "x.txt"));
  EXPECT_EQ(read_bytes(ws() / "a/c1/x.txt"), "x");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(ws() / "a/c1")));
}

TEST_F(SnapshotArchiveE2eTest, AnEntry1500FoldersDeepIsImported) {
  start();
  // The relative path is 1500 times two characters plus "f.txt", 3005 bytes. With the temporary
  // folder in front it still has to stay below Linux's limit of 4096 bytes for a path, because the
  // test reads the file back through a single path; 2100 levels would already be too many.
  std::string deep;
  for (int i = 0; i < 1500; ++i) deep += "d/";
  // The harness's wait is the only bound: the answer is expected long before it.
  const Json answer = import(foreign_archive({{.name = deep + "f.txt", .data = "f"}}));
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(read_bytes(ws() / (deep + "f.txt")), "f");
  const std::string tree = answer["result"]["tree_hash"];
  EXPECT_EQ(git(shadow(), {"cat-file", "-p", tree + ":" + deep + "f.txt"}), "f");
}

TEST_F(SnapshotArchiveE2eTest, ClientPathsThatAreNotRegularFilesOrHoldANulFailAtOnce) {
  dir.write_file("w/a.txt", "a");
  start();
  const std::string s = snapshot();
  const std::string archive =
      call("createSnapshotArchive", {{"snapshot_id", s}})["result"]["archive_path"];
  const std::string bundle =
      call("exportSnapshotBundle", {{"snapshot_id", s}})["result"]["bundle_path"];
  const std::string unified =
      call("exportUnifiedBundle", {{"snapshot_id", s}})["result"]["bundle_path"];
  // Opening a FIFO for reading normally blocks until someone writes to it, and here nobody does.
  // The engine therefore has to find out what kind of file it is without waiting on it.
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto refs_before = refs("refs/");
  struct Case {
    const char* method;
    const char* member;
    std::string existing;  // a file the method takes, to put before a NUL byte
  };
  const Case cases[] = {{"importSnapshotArchive", "archive_path", archive},
                        {"addSnapshotBundle", "bundle_path", bundle},
                        {"importUnifiedBundle", "bundle_path", unified}};
  for (const auto& c : cases) {
    Json params = {{c.member, fifo.string()}};
    if (std::string_view(c.method) == "importSnapshotArchive") params["thread_id"] = "ti";
    // An engine stuck on the FIFO would not answer at all: the harness's wait is the hang guard.
    const Json on_fifo = call(c.method, params);
    EXPECT_EQ(on_fifo["error"],
              Json({{"code", -32000},
                    {"message", "IO error: '" + fifo.string() + "' is not a regular file"}}))
        << c.method << " " << on_fifo.dump();
    // A C function would stop at the NUL and see the path of an existing, valid file, so the call
    // would succeed on a path the client did not send. Using a file the method really accepts
    // makes that mistake visible.
    params[c.member] = c.existing + std::string(1, '\0') + ".ignored";
    EXPECT_EQ(call(c.method, params)["error"],
              Json({{"code", -32000}, {"message", "IO error: path contains a NUL byte"}}))
        << c.method;
  }
  // After all six refusals the repository has the same references as before, safety references
  // included. No temporary copy of a unified bundle and no import row may remain either.
  EXPECT_EQ(refs("refs/"), refs_before);
  for (const auto& e : fs::directory_iterator(archives())) {
    EXPECT_NE(e.path().filename().string().rfind("unified-import-", 0), 0u) << e.path();
  }
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM snapshot_imports"), "0");
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM snapshot_bundle_imports"), "0");
}

// The gzip trailer is checked where the tar stream ends before it: the one file fills the tar
// stream to exactly 1 MiB and the compressed data ends at a multiple of 64 KiB of the file, so
// a reader of either in such pieces has read nothing of the trailer at the tar stream's end.
TEST_F(SnapshotArchiveE2eTest, AnArchiveWithAWrongOrMissingTrailerIsRefused) {
  start();
  snapshot();
  // The sum is 512 bytes of header, the file's data, and 1024 zero bytes that end the stream, 1
  // MiB together. The data is 1,047,040 bytes, exactly 2045 blocks of 512, so no padding comes in
  // between.
  const std::string tar =
      zv::testing::tar_bytes({{.name = "f.bin", .data = std::string((1 << 20) - 1536, 'f')}});
  const std::string whole = zv::testing::gzip_data_ending_at(tar, 1 << 16);
  // A gzip member ends with eight bytes: four of CRC-32, then four of length. Flipping one bit in
  // either half damages that check alone and leaves the compressed data intact.
  const std::size_t crc_at = whole.size() - 8;
  const std::size_t length_at = whole.size() - 4;
  std::string bad_crc = whole;
  bad_crc[crc_at] ^= 1;
  std::string bad_length = whole;
  bad_length[length_at] ^= 1;
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"wrong CRC-32", bad_crc, "IO error: incorrect data check"},
      {"wrong length", bad_length, "IO error: incorrect length check"},
      {"no trailer", whole.substr(0, crc_at), "IO error: unexpected end of gzip data"},
  };
  const std::string rows = sqlite(db(), "SELECT count(*) FROM snapshots");
  for (const Case& c : cases) {
    const fs::path path = dir.write_file(std::string(c.what) + ".tar.gz", c.bytes);
    EXPECT_EQ(import(path)["error"], Json({{"code", -32000}, {"message", c.message}})) << c.what;
  }
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM snapshots"), rows);
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM snapshot_imports"), "0");
  const Json whole_answer = import(dir.write_file("whole.tar.gz", whole));
  ASSERT_TRUE(whole_answer.contains("result")) << whole_answer.dump();
  // In the tar stream the file's bytes begin right after its 512-byte header, so this slice is the
  // expected content.
  EXPECT_EQ(read_bytes(ws() / "f.bin"), tar.substr(512, (1 << 20) - 1536));
}

TEST_F(SnapshotArchiveE2eTest, AnArchiveThatFailsPartWayLeavesNoFile) {
  start();
  snapshot();  // the shadow repository is in place
  // A tree whose second file's blob is not in the repository: the first is written, then the
  // export stops.
  const std::string present =
      run_program({"git", "--git-dir", shadow().string(), "hash-object", "-w", "--stdin"}, {},
                  std::string(100'000, 'p'))
          .out.substr(0, 40);
  // mktree normally insists that the objects it names exist; --missing lets the tree refer to a
  // blob that is not there. The cut to 40 characters drops the newline after the printed id, and
  // the size check below catches a git call that failed and printed nothing.
  const std::string tree =
      run_program(
          {"git", "--git-dir", shadow().string(), "mktree", "--missing"}, {},
          "100644 blob " + present + "\ta.txt\n100644 blob " + std::string(40, '1') + "\tb.txt\n")
          .out.substr(0, 40);
  ASSERT_EQ(tree.size(), 40u);
  sqlite(db(), "INSERT INTO snapshots (id, tree_hash, created_at) VALUES ('s-missing', '" + tree +
                   "', '2024-01-01T00:00:00+00:00')");
  const Json answer = call("createSnapshotArchive", {{"snapshot_id", "s-missing"}});
  EXPECT_TRUE(answer.contains("error")) << answer.dump();
  std::vector<std::string> left;
  std::error_code ec;
  // With the error code given, a folder that does not exist yields an empty loop instead of an
  // exception, so the test holds whether or not the engine created the archives folder before it
  // failed.
  for (const auto& e : fs::directory_iterator(archives(), ec)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

// Text that deflate shrinks but not to nothing, so an archive has a body worth damaging.
std::string archive_e2e_text(std::size_t size) {
  std::string out;
  std::uint32_t x = 3;
  while (out.size() < size) {
    // The unsigned product wraps at 32 bits, so the sequence is the same in every run and a test
    // can call this again to get the expected text. From 3 the first value is 1018897798: shifted
    // by 20 it gives 971, shifted by 28 it gives 3, so the first line is "971d".
    x = x * 1664525u + 1013904223u;
    out += std::to_string(x >> 20) + static_cast<char>('a' + (x >> 28)) + '\n';
  }
  out.resize(size);
  return out;
}

// The archive of a snapshot, damaged in transit in several ways after the user changed both its
// files: every import is refused with the reading's own text, after its safety reference, with
// every workspace file as it was; the whole archive then imports.
TEST_F(SnapshotArchiveE2eTest, ADamagedArchiveLeavesEveryWorkspaceFileAsItWas) {
  dir.write_file("w/big.txt", archive_e2e_text(300'000));
  dir.write_file("w/notes.txt", "the archive's notes\n");
  start();
  const std::string archive =
      call("createSnapshotArchive", {{"snapshot_id", snapshot()}})["result"]["archive_path"];
  const std::string whole = read_bytes(archive);
  const std::string tar = run_program({"gzip", "-dc", archive}).out;
  ASSERT_EQ(tar.size() % 512, 0u);
  dir.write_file("w/big.txt", "the user's rewrite\n");
  dir.write_file("w/notes.txt", "the user's notes\n");
  dir.write_file("w/mine.txt", "mine");
  const auto before = workspace_files();
  // Each refused import still leaves its safety reference, so the count must grow by exactly one
  // per attempt while the files stay as they were.
  const auto refs_before = refs().size();
  const auto flipped = [&](std::size_t at) {
    std::string bytes = whole;
    bytes[at] ^= 0x01;
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* ends_with;
  };
  // The flip in the body has no fixed ending, since the message depends on where the decoder
  // notices the damage. In the last case the gzip layer is whole: the tar stream stops after the
  // first header and 100,000 of big.txt's 300,000 bytes, so only the tar reader can object. The
  // other endings also show that no note about putting files back follows, as nothing had been
  // written.
  const Case cases[] = {
      {"a CRC-32 flip", flipped(whole.size() - 8), "IO error: incorrect data check"},
      {"a length flip", flipped(whole.size() - 4), "IO error: incorrect length check"},
      {"a body byte flip", flipped(whole.size() / 2), ""},
      {"no trailer", whole.substr(0, whole.size() - 8), "IO error: unexpected end of gzip data"},
      {"cut at 50%", whole.substr(0, whole.size() / 2), "unexpected end of gzip data"},
      {"a tar stream cut inside an entry", zv::testing::zlib_gzip(tar.substr(0, 512 + 100'000)),
       "Truncated tar archive"},
  };
  std::size_t attempts = 0;
  for (const Case& c : cases) {
    const fs::path path = dir.write_file(std::string(c.what) + ".tar.gz", c.bytes);
    const Json answer = import(path);
    ++attempts;
    ASSERT_TRUE(answer.contains("error")) << c.what << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], -32000) << c.what;
    const std::string message = answer["error"]["message"];
    EXPECT_TRUE(message.starts_with("IO error: ") && message.ends_with(c.ends_with))
        << c.what << ": " << message;
    EXPECT_EQ(workspace_files(), before) << c.what;
    EXPECT_EQ(refs().size(), refs_before + attempts) << c.what;
  }
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM snapshot_imports"), "0");
  ASSERT_TRUE(import(archive).contains("result"));
  EXPECT_EQ(read_bytes(ws() / "notes.txt"), "the archive's notes\n");
  EXPECT_EQ(read_bytes(ws() / "big.txt"), archive_e2e_text(300'000));
  EXPECT_EQ(read_bytes(ws() / "mine.txt"), "mine");
}

// A tar stream that goes on in a second gzip member, as gzip and tar read such a file: every
// file of both members is imported.
TEST_F(SnapshotArchiveE2eTest, AnArchiveInTwoGzipMembersImportsWhole) {
  dir.write_file("w/a.txt", "a");
  dir.write_file("w/sub/b.txt", "b");
  start();
  const Json made = call("createSnapshot", {{"agent_run_id", "r1"}})["result"];
  const std::string archive = call(
      "createSnapshotArchive", {{"snapshot_id", made["snapshot_id"]}})["result"]["archive_path"];
  const std::string tar = run_program({"gzip", "-dc", archive}).out;
  // The cut lies at the end of the first entry, so a.txt is in the first member and sub/b.txt in
  // the second. A reader that stops at the end of the first member would import a.txt and lose the
  // rest.
  const fs::path two = dir.write_file(
      "two.tar.gz", zv::testing::zlib_gzip_members(tar, {zv::testing::tar_first_entry_end(tar)}));
  fs::remove(ws() / "a.txt");
  fs::remove_all(ws() / "sub");
  const Json answer = import(two);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(read_bytes(ws() / "a.txt"), "a");
  EXPECT_EQ(read_bytes(ws() / "sub/b.txt"), "b");
  // Both files were removed before the import, so the same tree hash means that both came back
  // with their names and bytes.
  EXPECT_EQ(answer["result"]["tree_hash"], made["tree_hash"]);
}

// An archive of notes.txt, then an entry with a name the workspace's file system cannot hold,
// then after.txt: refused by the check, the user's notes.txt as it was.
TEST_F(SnapshotArchiveE2eTest, ANameTooLongForTheFileSystemIsRefusedBeforeAnyWrite) {
  write_users_workspace();
  start();
  const auto before = everything();
  // Linux file systems commonly allow 255 bytes for one name, so 300 is too long by itself,
  // however short the whole path. The entry stands second on purpose: notes.txt before it could be
  // written, and must not be.
  const std::string name(300, 'n');
  const Json answer = import(foreign_archive({{.name = "notes.txt", .data = "the archive's\n"},
                                              {.name = name, .data = "x"},
                                              {.name = "after.txt", .data = "after"}}));
  EXPECT_EQ(answer["error"],
            Json({{"code", -32000},
                  {"message", fmt::format("IO error: cannot unpack '{}' into '{}': a name in its "
                                          "path is longer than the file system allows: File "
                                          "name too long (os error 36)",
                                          name, fs::canonical(ws()).string())}}));
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM snapshot_imports"), "0");
}

// A real full disk: a 6 MB tmpfs workspace (the data directory elsewhere) and an archive of
// notes.txt and two 3 MB files, each of which would fit alone: refused with the disk-full error
// before notes.txt is replaced.
TEST_F(SnapshotArchiveE2eTest, FilesThatFitOneByOneButNotTogetherAreRefusedBeforeAnyWrite) {
  // The disk is mounted before the user's files are written, so that they lie on it and not
  // underneath. The data directory is kept elsewhere; otherwise the safety snapshot would use up
  // space on this disk and blur what is measured.
  testing_support::SmallTmpfs disk(ws(), 6 << 20);
  ASSERT_TRUE(disk.mounted());
  write_users_workspace();
  start({"--data-dir", (dir.path() / "data").string()});
  const auto before = everything();
  const Json answer =
      import(foreign_archive({{.name = "notes.txt", .data = "the archive's\n"},
                              {.name = "one.bin", .data = std::string(3 << 20, 'a')},
                              {.name = "two.bin", .data = std::string(3 << 20, 'b')}}));
  // Two files of 3 MiB equal the disk's whole 6 MiB, and the user's own files already take some of
  // it. A check of each file against the free space would pass both, so the sizes have to be added
  // up.
  EXPECT_EQ(
      answer["error"],
      Json({{"code", -32000}, {"message", "IO error: No space left on device (os error 28)"}}));
  EXPECT_EQ(everything(), before);
}

// A folder the second entry needs is made immutable (root ignores permission bits, not this):
// the unpack fails after it replaced notes.txt and made a folder, and puts every change back.
TEST_F(SnapshotArchiveE2eTest, AFailureAfterTheFirstWritePutsTheWorkspaceBack) {
  testing_support::SmallTmpfs disk(ws(), 16 << 20);
  ASSERT_TRUE(disk.mounted());
  write_users_workspace();
  fs::create_directories(ws() / "locked");
  start({"--data-dir", (dir.path() / "data").string()});
  const auto before = everything();
  // Set after the engine has started and the state has been recorded, so the first thing to meet
  // it is the import.
  testing_support::InodeFlag locked(ws() / "locked", FS_IMMUTABLE_FL);
  ASSERT_TRUE(locked.set());
  // The first three entries make three kinds of change to be undone: a file replaced, a link
  // turned into a regular file, and new folders made. The fourth fails, and the fifth must never
  // appear.
  const Json answer = import(foreign_archive({{.name = "notes.txt", .data = "the archive's\n"},
                                              {.name = "link", .data = "a file for the link"},
                                              {.name = "made/deep/file.txt", .data = "made"},
                                              {.name = "locked/second.txt", .data = "second"},
                                              {.name = "after.txt", .data = "after"}}));
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"]["code"], -32000);
  EXPECT_EQ(answer["error"]["message"],
            fmt::format("IO error: cannot unpack 'locked/second.txt' into '{}': cannot create the "
                        "file: Operation not permitted (os error 1); the workspace was put back "
                        "as it was before the import",
                        fs::canonical(ws()).string()));
  locked.clear();
  EXPECT_EQ(everything(), before);
  // Read from the data directory given at the start, since db() points into the workspace.
  EXPECT_EQ(sqlite(dir.path() / "data/zevirodev.db", "SELECT count(*) FROM snapshot_imports"), "0");
}

// A file of 4 GiB (a hole after its first bytes) that is not gzip data is refused as such, and
// nothing of it is copied; a 1 KB archive padded by a 4 GiB hole imports with its data directory
// on a disk of 64 MB. Times belong to bench/, not here.
TEST_F(SnapshotArchiveE2eTest, HugeSparseFilesCostTheirDataNotTheirSize) {
  // The 4 GiB hole is 64 times the size of this disk, so an engine that copied an archive in full
  // into its data directory would run out of space here.
  testing_support::SmallTmpfs data_disk(dir.path() / "data", 64 << 20);
  ASSERT_TRUE(data_disk.mounted());
  // A fresh tmpfs is mode 1777, which no data directory may be.
  ASSERT_EQ(::chmod(data_disk.path().c_str(), 0700), 0);
  write_users_workspace();
  start({"--data-dir", data_disk.path().string()});
  const auto before = everything();
  const auto padded = [&](const std::string& bytes, const std::string& name) {
    const fs::path path = dir.write_file(name, bytes);
    // resize_file extends the file without writing, so the added 4 GiB read as zeros but take no
    // space. In the second import these zeros follow the gzip trailer and have to be accepted as
    // padding.
    fs::resize_file(path, bytes.size() + (4ULL << 30));
    return path;
  };
  const Json refused = import(padded("NOT GZIP", "not-gzip.tar.gz"));
  EXPECT_EQ(refused["error"], Json({{"code", -32000}, {"message", "IO error: not gzip data"}}));
  EXPECT_EQ(everything(), before);

  const fs::path small = foreign_archive({{.name = "notes.txt", .data = "the archive's\n"}});
  const Json answer = import(padded(read_bytes(small), "padded.tar.gz"));
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(read_bytes(ws() / "notes.txt"), "the archive's\n");
  std::vector<std::string> left;
  // The archives folder must be empty after both the refused and the successful import: whatever
  // the engine put there to work from is gone again.
  for (const auto& e : fs::directory_iterator(data_disk.path() / "archives")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace zv::e2e
