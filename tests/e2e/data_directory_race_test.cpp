// Another user racing the engine for its data directory, through the real engine binary: one who
// may rename entries in the folder that holds it (the owner of a workspace that root's engine is
// started on) swaps its name for a link to a folder of their own, in a loop while the engine
// starts, at the engine's first open of the import journal, or between requests. The engine
// either refuses the place at the start or goes on with the folder it checked: nothing of the
// other user's is read, nothing is written to their folder, root's folder keeps its mode.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/fs.h>
#include <sys/syscall.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "e2e/harness.hpp"
#include "process/unique_fd.hpp"
#include "shadow_git/unpack_journal_file.hpp"
#include "support/as_user.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 4242;

struct stat racing_stat(const fs::path& path) {
  struct stat st = {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Every entry below `folder` (links not followed) with its type, mode, owner and bytes.
std::map<std::string, std::string> racing_entries(const fs::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const struct stat st = racing_stat(e.path());
    found[fs::relative(e.path(), folder).string()] =
        fmt::format("{:o} {} {}", st.st_mode, st.st_uid,
                    S_ISREG(st.st_mode) ? read_bytes(e.path()) : std::string());
  }
  return found;
}

// The other user's journal in `folder`, bound to `ws` (anyone who may list the workspace can
// learn its device and inode): were it replayed, it would remove `victim` (a file of root's in a
// folder of root's below the workspace, which the other user may not remove) and, with a
// `swapped_name`, give the folder there the mode 0777 back when it is `data_dir` (root's data
// directory, by its device and inode).
void plant_others_journal(const fs::path& folder, const fs::path& ws, const fs::path& victim,
                          const std::string& swapped_name = {}, const fs::path& data_dir = {}) {
  UniqueFd ws_fd(::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto header =
      JournalHeader::of(ws_fd.get(), fs::canonical(ws).string(), "their-id", "their-tree");
  ASSERT_TRUE(header);
  auto writer = JournalWriter::create(folder / "import.journal", *header);
  ASSERT_TRUE(writer) << writer.error().display();
  if (!swapped_name.empty()) {
    JournalRecord mode;
    mode.kind = JournalRecord::Kind::ModeChanged;
    mode.name = swapped_name;
    mode.identity = EntryIdentity::of(racing_stat(data_dir));
    mode.old_mode = 0777;
    mode.new_mode = racing_stat(data_dir).st_mode & 07777;
    ASSERT_TRUE(writer->append(mode));
  }
  JournalRecord in_folder;
  in_folder.kind = JournalRecord::Kind::Folder;
  in_folder.folder = 1;
  in_folder.name = victim.parent_path().filename().string();
  ASSERT_TRUE(writer->append(in_folder));
  JournalRecord made;
  made.kind = JournalRecord::Kind::Made;
  made.folder = 1;
  made.name = victim.filename().string();
  made.identity = EntryIdentity::of(racing_stat(victim));
  ASSERT_TRUE(writer->append(made));
}

// Gives `path` (a link itself, not what it names) to the other user.
void give_away(const fs::path& path, mode_t mode) {
  if (!fs::is_symlink(path)) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
}

// Swaps two names as the other user; whether it could.
bool swap_as_other_user(const fs::path& a, const fs::path& b) {
  return testing_support::as_user(kOtherUser, kOtherUser, [&] {
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
  });
}

// A child process swapping two names as the other user in a loop, until it is stopped.
class SwappingLoop {
 public:
  SwappingLoop(const fs::path& a, const fs::path& b) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
        ::_exit(2);
      }
      for (;;) ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  }
  ~SwappingLoop() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class DataDirectoryRaceE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "racing as another user needs root";
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(ws());
    dir.write_file("ws/a.txt", "the workspace's\n");
    fs::create_directories(ws() / "rootdir");
    ::chmod((ws() / "rootdir").c_str(), 0755);
    dir.write_file("ws/rootdir/secret.txt", "root's, in root's folder\n");
    fs::create_directories(theirs());
    give_away(theirs(), 0777);
  }

  fs::path ws() const { return dir.path() / "ws"; }
  fs::path theirs() const { return dir.path() / "theirs"; }
  fs::path secret() const { return ws() / "rootdir" / "secret.txt"; }

  TempDir dir;
};

// The owner of a workspace swaps its `.ostrel` (root's data directory, made while the workspace
// was root's) with a link to their own folder, over and over, while root's engine is started 300
// times: every start refuses the place with why, and nothing of theirs is replayed.
TEST_F(DataDirectoryRaceE2eTest, AStartRacedByTheWorkspacesOwnerRefusesThePlaceEachTime) {
  const fs::path data = ws() / ".ostrel";
  ASSERT_TRUE(
      run_engine({"--environment-id", "e", "--workspace", ws().string()}, ws()).status.ok());
  ASSERT_EQ(racing_stat(data).st_mode & 07777, 0700u);
  plant_others_journal(theirs(), ws(), secret(), "lnk", data);
  for (const auto& e : fs::recursive_directory_iterator(theirs())) give_away(e.path(), 0644);
  fs::create_directory_symlink(theirs(), ws() / "lnk");
  give_away(ws() / "lnk", 0);
  give_away(ws(), 0755);
  const auto theirs_before = racing_entries(theirs());

  int refused_for_owner = 0;
  {
    SwappingLoop swapping(data, ws() / "lnk");
    for (int start = 0; start < 300; ++start) {
      const CommandOutput run =
          run_engine({"--environment-id", "e", "--workspace", ws().string()}, dir.path());
      ASSERT_TRUE(run.status.ok(1)) << start << ": " << run.err;
      ASSERT_EQ(run.err.find("Error: Config(\"The data directory " + data.string() + " "), 0u)
          << start << ": " << run.err;
      ASSERT_NE(run.err.find("; --data-dir names another place for the engine's data"),
                std::string::npos)
          << run.err;
      if (run.err.find("lies inside " + ws().string() + ", which is owned by another user (uid " +
                       std::to_string(kOtherUser)) != std::string::npos) {
        ++refused_for_owner;
      } else {
        ASSERT_NE(run.err.find(" is a symbolic link;"), std::string::npos) << run.err;
      }
    }
  }
  EXPECT_GT(refused_for_owner, 0);
  if (fs::is_symlink(data)) {  // the loop stopped with the names swapped: root swaps them back
    ASSERT_EQ(
        ::renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, (ws() / "lnk").c_str(), RENAME_EXCHANGE), 0);
  }
  const struct stat st = racing_stat(data);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(read_bytes(secret()), "root's, in root's folder\n");
  EXPECT_EQ(racing_entries(theirs()), theirs_before);
}

// A data directory named through a link in the other user's folder is checked by its real path
// and used by it until the stop: the other user retargets the link (their own entry) at the
// engine's first open of the import journal, or between requests, and the engine still reads no
// journal of theirs, writes its database, snapshots, archives, bundles and stat cache into the
// folder it checked and nothing into theirs. The next start, given the retargeted link, refuses.
TEST_F(DataDirectoryRaceE2eTest, ALinkRetargetedAfterTheCheckLeadsTheEngineNowhere) {
  const fs::path good = dir.path() / "good";
  fs::create_directories(good);
  ::chmod(good.c_str(), 0700);
  const fs::path their_data = theirs() / "data";  // where the link leads once retargeted
  fs::create_directories(their_data);
  plant_others_journal(their_data, ws(), secret());
  give_away(their_data, 0777);
  give_away(their_data / "import.journal", 0644);
  const fs::path hand = dir.path() / "hand";  // the other user's folder of links
  fs::create_directories(hand);
  fs::create_directory_symlink(good, hand / "data");
  fs::create_directory_symlink(their_data, hand / "other");
  for (const fs::path& p : {hand / "data", hand / "other", hand}) give_away(p, 0755);

  struct Case {
    const char* when;
    bool at_journal_open;
  };
  for (const Case& c :
       {Case{"at the first open of the journal", true}, Case{"between requests", false}}) {
    SCOPED_TRACE(c.when);
    const auto theirs_before = racing_entries(theirs());
    EngineOptions options =
        EngineProcess::in_workspace(ws(), {"--remote", "--data-dir", (hand / "data").string()});
    if (c.at_journal_open) {
      options.env["LD_PRELOAD"] =
          (fs::path(ZV_ENGINE_BINARY).parent_path() / "libzv_swap_at_journal_open.so").string();
      const char* asan = std::getenv("ASAN_OPTIONS");
      options.env["ASAN_OPTIONS"] =
          std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
      options.env["ZV_SWAP_A"] = (hand / "data").string();
      options.env["ZV_SWAP_B"] = (hand / "other").string();
      options.env["ZV_SWAP_UID"] = std::to_string(kOtherUser);
    }
    EngineProcess engine(options);
    const Json first = expect_result(engine, "createSnapshot", {{"agent_run_id", "r"}});
    if (!c.at_journal_open) {
      ASSERT_TRUE(swap_as_other_user(hand / "data", hand / "other"));
    }
    ASSERT_EQ(fs::read_symlink(hand / "data"), their_data) << engine.stderr_text();

    const Json snap = expect_result(engine, "createSnapshot", {{"agent_run_id", "r"}});
    const std::string id = snap.value("snapshot_id", "");
    expect_result(engine, "fs_write",
                  {{"path", "b.txt"}, {"content", "b\n"}, {"context", {{"agent_run_id", "r"}}}});
    const Json archive = expect_result(engine, "createSnapshotArchive", {{"snapshot_id", id}});
    const Json bundle = expect_result(engine, "exportSnapshotBundle", {{"snapshot_id", id}});
    engine.close_stdin();
    EXPECT_TRUE(engine.wait_exit().ok()) << engine.stderr_text();

    EXPECT_EQ(engine.stderr_text().find("journal"), std::string::npos) << engine.stderr_text();
    EXPECT_EQ(racing_entries(theirs()), theirs_before);
    EXPECT_EQ(read_bytes(secret()), "root's, in root's folder\n");
    EXPECT_EQ(archive.value("archive_path", ""), (good / "archives" / (id + ".tar.gz")).string());
    EXPECT_EQ(bundle.value("bundle_path", ""), (good / "archives" / (id + ".bundle")).string());
    EXPECT_TRUE(fs::is_regular_file(good / "stat-cache"));
    EXPECT_EQ(git(good / "shadow", {"cat-file", "-t", snap.value("tree_hash", "")}), "tree");
    EXPECT_EQ(racing_stat(good).st_mode & 07777, 0700u);

    const CommandOutput again = run_engine({"--environment-id", "e", "--workspace", ws().string(),
                                            "--data-dir", (hand / "data").string()},
                                           dir.path());
    EXPECT_TRUE(again.status.ok(1)) << again.err;
    EXPECT_NE(again.err.find("The data directory " + (hand / "data").string() +
                             " is owned by another user (uid " + std::to_string(kOtherUser)),
              std::string::npos)
        << again.err;
    EXPECT_EQ(racing_entries(theirs()), theirs_before);
    ASSERT_TRUE(swap_as_other_user(hand / "data", hand / "other"));  // back for the next case
  }
}

}  // namespace
}  // namespace zv::e2e
