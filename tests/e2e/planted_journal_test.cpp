// The import journal lies in a folder a repository can ship (<workspace>/.ostrel), so a start reads
// it as hostile input, through the real engine binary: planted journals change nothing outside
// the workspace and no file of the user's, a journal standing as a link is never written through,
// a journal of another workspace waits for it, a user's edit that keeps size and times survives,
// and a put-back that fails is tried again at the next start until it is done.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/killed_import.hpp"
#include "process/unique_fd.hpp"
#include "shadow_git/unpack_journal_file.hpp"
#include "support/inode_flag.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;
using PlantedKind = JournalRecord::Kind;
using killed_import::entries_below;
using killed_import::hidden_names;

struct stat planted_stat(const fs::path& path) {
  struct stat st = {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Writes a journal record by record, bound to the workspace it is planted in.
class Planter {
 public:
  Planter(const fs::path& journal, const fs::path& ws)
      : writer_(*JournalWriter::create(journal, header(ws))) {}

  void folder(std::uint64_t number, std::uint64_t parent, std::string name) {
    JournalRecord r;
    r.kind = PlantedKind::Folder;
    r.folder = number;
    r.parent = parent;
    r.name = std::move(name);
    append(r);
  }
  void step(PlantedKind kind, std::uint64_t folder, std::string name, std::string other = {},
            const struct stat* identity = nullptr) {
    JournalRecord r;
    r.kind = kind;
    r.folder = folder;
    r.name = std::move(name);
    r.other = std::move(other);
    if (identity != nullptr) {
      r.identity = EntryIdentity::of(*identity);
      r.aside = r.identity;
      r.old_mode = 0777;
      r.new_mode = identity->st_mode & 07777;
      r.old_times[0] = r.old_times[1] = {1, 0};  // 1970
    }
    append(r);
  }

 private:
  static JournalHeader header(const fs::path& ws) {
    UniqueFd fd(::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return *JournalHeader::of(fd.get(), fs::canonical(ws).string(), "planted-id", "planted-tree");
  }
  void append(const JournalRecord& r) { ASSERT_TRUE(writer_.append(r)); }

  JournalWriter writer_;
};

constexpr const char* kPlantedHidden = ".ostrel-0123456789abcdef.tmp";

// A start and one request; its stderr.
std::string planted_start_and_snapshot(const EngineOptions& options) {
  EngineProcess engine(options);
  const Json made = expect_result(engine, "createSnapshot", {{"agent_run_id", "after"}});
  EXPECT_TRUE(made.contains("snapshot_id")) << engine.stderr_text();
  engine.close_stdin();
  EXPECT_TRUE(engine.wait_exit().ok());
  return engine.stderr_text();
}

class PlantedJournalE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write_file("outside/victim.txt", "outside, not the workspace's\n");
    fs::create_directories(outside() / "folder");
    ::chmod((outside() / "folder").c_str(), 0755);
  }

  fs::path outside() const { return dir.path() / "outside"; }
  static fs::path journal(const fs::path& ws) { return ws / ".ostrel" / "import.journal"; }

  // A workspace of the user's, with a link out of it, after a first start that took a snapshot;
  // the snapshot's id.
  std::string user_workspace(const fs::path& ws) {
    dir.write_file(ws.lexically_relative(dir.path()) / "src/main.c", "int main() {}\n");
    dir.write_file(ws.lexically_relative(dir.path()) / "notes.txt", "the user's notes\n");
    fs::create_directory_symlink("../outside", ws / "out");
    EngineProcess first(EngineProcess::in_workspace(ws, {"--remote"}));
    const Json made = expect_result(first, "createSnapshot", {{"agent_run_id", "history"}});
    first.close_stdin();
    EXPECT_TRUE(first.wait_exit().ok()) << first.stderr_text();
    return made.value("snapshot_id", "");
  }

  TempDir dir;
};

// Flips a bit of the byte `offset` after the first `marker` in the journal file at `path`.
void damage_journal(const fs::path& path, const std::string& marker, std::size_t offset) {
  const std::string bytes = read_bytes(path);
  const std::size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  const char flipped = static_cast<char>(bytes[at + offset] ^ 0x20);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::pwrite(fd.get(), &flipped, 1, static_cast<off_t>(at + offset)), 1);
}

// Each shape of a hostile journal (written into <ws>/.ostrel/import.journal, bound to the
// workspace) changes nothing outside the workspace, no file of the user's and not the history,
// and is kept: one that breaks a name rule, names the data directory or is damaged before more
// records is not used; one whose names go through a link out of the workspace does nothing
// there, that folder told as not at its names.
TEST_F(PlantedJournalE2eTest, PlantedJournalsChangeNothingOutsideTheWorkspaceNorAUsersFile) {
  struct Case {
    const char* what;
    std::function<void(Planter&, const fs::path& ws)> plant;
    const char* said;  // in the start's warning
  };
  constexpr const char* kNotUsed = "was not used";
  constexpr const char* kThroughALink = "are not put back: out/ (";
  const fs::path victim = outside() / "victim.txt";
  const std::vector<Case> cases = {
      {"a part-written file named with ../",
       [&](Planter& p, const fs::path&) {
         p.step(PlantedKind::Writing, 0, "", "../outside/victim.txt");
       },
       kNotUsed},
      {"a folder record named ..",
       [&](Planter& p, const fs::path&) {
         p.folder(1, 0, "..");
         p.folder(2, 1, "outside");
         const struct stat st = planted_stat(victim);
         p.step(PlantedKind::Made, 2, "victim.txt", {}, &st);
       },
       kNotUsed},
      {"a settled set-aside entry outside",
       [&](Planter& p, const fs::path&) {
         p.step(PlantedKind::Settling, 0, "");
         p.step(PlantedKind::SetAside, 0, "notes.txt", "../outside/victim.txt");
       },
       kNotUsed},
      {"a made entry with an outside file's identity, through a link",
       [&](Planter& p, const fs::path&) {
         p.folder(1, 0, "out");
         const struct stat st = planted_stat(victim);
         p.step(PlantedKind::Made, 1, "victim.txt", {}, &st);
       },
       kThroughALink},
      {"a set-aside to an outside free name",
       [&](Planter& p, const fs::path&) {
         p.step(PlantedKind::SetAside, 0, "notes.txt", "../outside/free.txt");
       },
       kNotUsed},
      {"a plain rename over an outside file",
       [&](Planter& p, const fs::path& ws) {
         p.step(PlantedKind::Writing, 0, "", kPlantedHidden);
         dir.write_file((ws / kPlantedHidden).lexically_relative(dir.path()), "hidden bytes\n");
         const struct stat st = planted_stat(victim);
         p.step(PlantedKind::Replace, 0, "../outside/victim.txt", kPlantedHidden, &st);
       },
       kNotUsed},
      {"an outside folder's mode",
       [&](Planter& p, const fs::path&) {
         const struct stat st = planted_stat(outside());
         p.step(PlantedKind::ModeChanged, 0, "..", {}, &st);
       },
       kNotUsed},
      {"an outside file's time, through a link",
       [&](Planter& p, const fs::path&) {
         p.folder(1, 0, "out");
         struct stat st = planted_stat(victim);
         p.step(PlantedKind::TimesChanged, 1, "victim.txt", {}, &st);
       },
       kThroughALink},
      {"a set-aside after settling naming the user's src/main.c",
       [&](Planter& p, const fs::path&) {
         p.step(PlantedKind::Settling, 0, "");
         p.folder(1, 0, "src");
         p.step(PlantedKind::SetAside, 1, "x", "main.c");
       },
       kNotUsed},
      {"the database",
       [&](Planter& p, const fs::path& ws) {
         p.folder(1, 0, ".ostrel");
         const struct stat st = planted_stat(ws / ".ostrel/zevirodev.db");
         p.step(PlantedKind::Made, 1, "zevirodev.db", {}, &st);
       },
       kNotUsed},
      {"the data directory's mode",
       [&](Planter& p, const fs::path& ws) {
         const struct stat st = planted_stat(ws / ".ostrel");
         p.step(PlantedKind::ModeChanged, 0, ".ostrel", {}, &st);
       },
       kNotUsed},
      {"a journal damaged before its last record",
       [&](Planter& p, const fs::path& ws) {
         // Read up to the damage, the journal would have the user's notes removed.
         const struct stat notes = planted_stat(ws / "notes.txt");
         p.step(PlantedKind::Made, 0, "notes.txt", {}, &notes);
         p.folder(1, 0, "src");
         const struct stat main = planted_stat(ws / "src/main.c");
         p.step(PlantedKind::Made, 1, "main.c", {}, &main);
         damage_journal(journal(ws), std::string("\3\0\0\0src", 7), 4);
       },
       "was not used, as record 2: it is damaged"},
  };
  const auto outside_before = entries_below(outside());
  int n = 0;
  for (const Case& c : cases) {
    const fs::path ws = dir.path() / fmt::format("ws{}", n++);
    const std::string history = user_workspace(ws);
    ASSERT_FALSE(history.empty()) << c.what;
    {
      Planter planter(journal(ws), ws);
      c.plant(planter, ws);
    }
    const auto ws_before = entries_below(ws);
    const fs::path db = ws / ".ostrel/zevirodev.db";
    const ino_t db_inode = planted_stat(db).st_ino;

    const std::string err =
        planted_start_and_snapshot(EngineProcess::in_workspace(ws, {"--remote"}));
    EXPECT_EQ(entries_below(outside()), outside_before) << c.what;
    EXPECT_EQ(killed_import::entries_below(ws), ws_before) << c.what;
    EXPECT_EQ(planted_stat(db).st_ino, db_inode) << c.what;
    EXPECT_EQ(sqlite(db, fmt::format("SELECT count(*) FROM snapshots WHERE id = '{}'", history)),
              "1")
        << c.what;
    EXPECT_TRUE(fs::exists(journal(ws))) << c.what << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << c.what << err;
    EXPECT_EQ(err.find("stopped was put back"), std::string::npos) << c.what << err;
  }
}

// A journal committed to a repository and cloned came with the folder, not from an import here:
// the first start sets it aside in the data directory, saying where, and changes nothing else;
// an import then runs, and the next start says nothing of it.
TEST_F(PlantedJournalE2eTest, AJournalShippedByAClonedRepositoryIsSetAside) {
  const fs::path repo = dir.path() / "repo";
  dir.write_file("repo/notes.txt", "the project's notes\n");
  fs::create_directories(repo / ".ostrel");
  {
    Planter planter(journal(repo), repo);
    planter.folder(1, 0, "..");
    const struct stat st = planted_stat(outside() / "victim.txt");
    planter.step(PlantedKind::Made, 1, "victim.txt", {}, &st);
    planter.step(PlantedKind::Writing, 0, "", "../outside/victim.txt");
  }
  const auto git_in = [](const fs::path& at, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"git", "-C", at.string(), "-c", "user.email=u@example.com", "-c", "user.name=u"});
    const CommandOutput out = run_program(args);
    EXPECT_TRUE(out.status.ok()) << out.err;
  };
  git_in(repo, {"init", "-q"});
  git_in(repo, {"add", "-A"});
  git_in(repo, {"commit", "-q", "-m", "a journal"});
  const fs::path ws = dir.path() / "clone";
  git_in(dir.path(), {"clone", "-q", repo.string(), ws.string()});
  ASSERT_TRUE(fs::exists(journal(ws)));
  const std::string shipped = read_bytes(journal(ws));
  const auto outside_before = entries_below(outside());
  const auto ws_before = entries_below(ws);

  EngineProcess engine(EngineProcess::in_workspace(ws, {"--remote"}));
  const fs::path aside = ws / ".ostrel" / "import.journal.of-another-folder";
  EXPECT_TRUE(engine.request("createSnapshot", {{"agent_run_id", "r"}}).contains("result"));
  EXPECT_NE(engine.stderr_text().find("The journal " + journal(ws).string() +
                                      " of an import cut short when the engine stopped is of "
                                      "another workspace folder, not this one: it came with a "
                                      "copy or a clone of the folder, so it was set aside as " +
                                      aside.string() + "; nothing was put back"),
            std::string::npos)
      << engine.stderr_text();
  EXPECT_EQ(entries_below(outside()), outside_before);
  EXPECT_EQ(entries_below(ws), ws_before);
  EXPECT_FALSE(fs::exists(journal(ws)));
  EXPECT_EQ(read_bytes(aside), shipped);

  dir.write_file("small/a.txt", "a\n");
  const fs::path archive = dir.path() / "small.tar.gz";
  ASSERT_TRUE(
      run_program({"tar", "-czf", archive.string(), "-C", (dir.path() / "small").string(), "a.txt"})
          .status.ok());
  expect_result(engine, "importSnapshotArchive",
                {{"archive_path", archive.string()}, {"thread_id", "t"}});
  EXPECT_EQ(read_bytes(ws / "a.txt"), "a\n");
  engine.close_stdin();
  EXPECT_TRUE(engine.wait_exit().ok());
  EXPECT_EQ(entries_below(outside()), outside_before);

  const std::string again =
      planted_start_and_snapshot(EngineProcess::in_workspace(ws, {"--remote"}));
  EXPECT_EQ(again.find("journal"), std::string::npos) << again;
  EXPECT_EQ(read_bytes(aside), shipped);
}

// A journal that stands as a link to a file outside is not followed: the start does not read it
// as a journal, an import is refused, and the file it leads to keeps its bytes.
TEST_F(PlantedJournalE2eTest, AJournalStandingAsALinkIsNeverWrittenThrough) {
  const fs::path ws = dir.path() / "ws";
  user_workspace(ws);
  const fs::path target = outside() / "target.bin";
  dir.write_file("outside/target.bin", std::string(1000, 'T'));
  fs::create_symlink(target, journal(ws));
  dir.write_file("small/a.txt", "a\n");
  const fs::path archive = dir.path() / "small.tar.gz";
  ASSERT_TRUE(
      run_program({"tar", "-czf", archive.string(), "-C", (dir.path() / "small").string(), "a.txt"})
          .status.ok());
  const auto ws_before = entries_below(ws);

  EngineProcess engine(EngineProcess::in_workspace(ws, {"--remote"}));
  const Json refused = expect_error(engine, "importSnapshotArchive",
                                    {{"archive_path", archive.string()}, {"thread_id", "t"}});
  EXPECT_NE(refused.dump().find("an import journal stands at"), std::string::npos) << refused;
  engine.close_stdin();
  EXPECT_TRUE(engine.wait_exit().ok());
  EXPECT_EQ(read_bytes(target), std::string(1000, 'T'));
  EXPECT_EQ(entries_below(ws), ws_before);
  EXPECT_NE(engine.stderr_text().find("could not be used (it is a symbolic link"),
            std::string::npos)
      << engine.stderr_text();
}

using PlantedKillE2eTest = killed_import::KilledImportFixture;

// An import killed in ws1 leaves its journal in the data directory ws1 and ws2 share: a start on
// ws2 leaves it (and ws2) alone, naming ws1; the next start on ws1 puts ws1 back.
TEST_F(PlantedKillE2eTest, AJournalLeftForOneWorkspaceWaitsForIt) {
  const fs::path data = dir.path() / "data";
  const fs::path ws1 = old_workspace("ws1");
  const fs::path ws2 = old_workspace("ws2");
  const auto on = [&](const fs::path& ws) {
    return engine_in(ws, false, {"--remote", "--data-dir", data.string()});
  };
  ASSERT_TRUE(run_engine_once(on(ws1)));
  const auto before1 = killed_import::entries_below(ws1);
  const auto before2 = killed_import::entries_below(ws2);
  const fs::path journal_path = data / "import.journal";
  import_until(on(ws1), journal_path, 40000);
  ASSERT_TRUE(fs::exists(journal_path));
  const auto killed1 = killed_import::entries_below(ws1);
  ASSERT_NE(killed1, before1);

  {
    EngineProcess engine(on(ws2));
    expect_result(engine, "createSnapshot", {{"agent_run_id", "ws2"}});
    engine.close_stdin();
    EXPECT_TRUE(engine.wait_exit().ok());
    EXPECT_NE(engine.stderr_text().find(
                  fmt::format("is for the workspace {}", fs::canonical(ws1).string())),
              std::string::npos)
        << engine.stderr_text();
  }
  EXPECT_TRUE(fs::exists(journal_path));
  EXPECT_EQ(killed_import::entries_below(ws2), before2);
  EXPECT_EQ(killed_import::entries_below(ws1), killed1);

  {
    EngineProcess engine(on(ws1));
    expect_result(engine, "createSnapshot", {{"agent_run_id", "ws1"}});
    engine.close_stdin();
    EXPECT_TRUE(engine.wait_exit().ok());
    EXPECT_NE(engine.stderr_text().find("was put back"), std::string::npos) << engine.stderr_text();
  }
  EXPECT_FALSE(fs::exists(journal_path));
  EXPECT_EQ(killed_import::entries_below(ws1), before1);
  EXPECT_EQ(hidden_names(ws1), std::vector<std::string>{});
}

// A workspace moved after a killed import (`mv ws moved`) is still the journal's: the folder is
// the same, only its path differs, and the start there puts it back.
TEST_F(PlantedKillE2eTest, AWorkspaceMovedAfterTheKillIsPutBackWhereItNowIs) {
  const fs::path ws = old_workspace("ws");
  ASSERT_TRUE(run_engine_once(engine_in(ws)));
  const auto before = killed_import::entries_below(ws);
  import_until(ws, 60000);
  ASSERT_TRUE(fs::exists(journal(ws)));
  ASSERT_NE(killed_import::entries_below(ws), before);
  const fs::path moved = dir.path() / "moved";
  fs::rename(ws, moved);

  const std::string err = planted_start_and_snapshot(engine_in(moved));
  EXPECT_NE(err.find("was put back"), std::string::npos) << err;
  EXPECT_EQ(killed_import::entries_below(moved), before);
  EXPECT_EQ(hidden_names(moved), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(journal(moved)));
}

// A journal that is not the engine's own file (another user's, one group or others may write, or
// one with a second name through which anyone who may write there reaches it) says nothing the
// engine may act on: not used, kept, the workspace untouched. Were it used, it would remove
// victim.txt, whose identity it names.
TEST_F(PlantedJournalE2eTest, AJournalThatIsNotTheEnginesOwnFileIsNotUsed) {
  const struct Case {
    const char* what;
    std::function<void(const fs::path& journal)> make;
    const char* why;
  } cases[] = {
      {"another user's", [](const fs::path& j) { ASSERT_EQ(::chown(j.c_str(), 4242, 4242), 0); },
       "it is owned by another user (uid 4242"},
      {"open to its group", [](const fs::path& j) { ASSERT_EQ(::chmod(j.c_str(), 0620), 0); },
       "it may be written by its group or by others (mode 0620)"},
      {"with a second name",
       [this](const fs::path& j) { fs::create_hard_link(j, dir.path() / "second-name"); },
       "it has 2 names (hard links), not one"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path ws = dir.path() / fmt::format("ws{}", n++);
    user_workspace(ws);
    const fs::path victim = dir.write_file(ws.lexically_relative(dir.path()) / "victim.txt", "v\n");
    {
      Planter planter(journal(ws), ws);
      const struct stat st = planted_stat(victim);
      planter.step(PlantedKind::Made, 0, "victim.txt", {}, &st);
    }
    c.make(journal(ws));
    const std::string planted = read_bytes(journal(ws));
    const auto ws_before = killed_import::entries_below(ws);

    const std::string err =
        planted_start_and_snapshot(EngineProcess::in_workspace(ws, {"--remote"}));
    EXPECT_NE(err.find("could not be used (" + std::string(c.why)), std::string::npos)
        << c.what << ": " << err;
    EXPECT_EQ(killed_import::entries_below(ws), ws_before) << c.what;
    EXPECT_EQ(read_bytes(journal(ws)), planted) << c.what;
  }
}

// Between the kill and the start, the user overwrites a file the import had put in place with
// bytes of the same size and puts its times back (as touch -r or cp -p would): the start keeps
// the user's file, names it, and keeps the old one beside it.
TEST_F(PlantedKillE2eTest, AnEditKeepingSizeAndTimesSurvivesThePutBack) {
  const fs::path ws = old_workspace("ws");
  ASSERT_TRUE(run_engine_once(engine_in(ws)));
  import_until(ws, 60000);
  ASSERT_TRUE(fs::exists(journal(ws)));
  // The first file of the archive (its order is by name) that holds the import's bytes: placed
  // long before the kill.
  int edited = -1;
  for (int i = 0; i < killed_import::kChanged && edited < 0; ++i) {
    if (read_bytes(ws / killed_import::changed_name(i)) == killed_import::body("new", i)) {
      edited = i;
    }
  }
  ASSERT_GE(edited, 0);
  const std::string name = killed_import::changed_name(edited);
  const fs::path path = ws / name;
  const struct stat st = planted_stat(path);
  std::string edit = "USER EDIT\n";
  edit.resize(static_cast<std::size_t>(st.st_size), 'u');
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), edit.data(), edit.size(), 0), static_cast<ssize_t>(edit.size()));
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  const std::string err = planted_start_and_snapshot(engine_in(ws));
  EXPECT_EQ(read_bytes(path), edit);
  EXPECT_EQ(read_bytes(ws / (name + ".before-import")), killed_import::body("old", edited));
  EXPECT_NE(err.find("left as found, changed since the import: " + name), std::string::npos) << err;
  EXPECT_EQ(hidden_names(ws), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(journal(ws)));
}

// A killed import, then a start whose put-back fails in a folder made immutable: the engine
// serves requests, warns with what is left and keeps the journal; the next start, the folder
// writable again, puts the workspace back exactly, nothing named as changed, no hidden name left.
TEST_F(PlantedKillE2eTest, AFailedPutBackIsTriedAgainAtTheNextStart) {
  const fs::path ws = old_workspace("ws");
  ASSERT_TRUE(run_engine_once(engine_in(ws)));
  const auto before = killed_import::entries_below(ws);
  import_until(ws, 60000);
  ASSERT_TRUE(fs::exists(journal(ws)));
  testing_support::InodeFlag immutable(ws / "src/d00", FS_IMMUTABLE_FL);
  if (!immutable.set()) GTEST_SKIP() << "the file system takes no immutable flag";

  const std::string failed = planted_start_and_snapshot(engine_in(ws));
  EXPECT_NE(failed.find("putting the workspace back failed (src/d00/"), std::string::npos)
      << failed;
  EXPECT_NE(failed.find("the next start tries them again; restore_snapshot with the tree_hash"),
            std::string::npos)
      << failed;
  EXPECT_TRUE(fs::exists(journal(ws)));
  immutable.clear();

  const std::string again = planted_start_and_snapshot(engine_in(ws));
  EXPECT_NE(again.find("was put back"), std::string::npos) << again;
  EXPECT_EQ(again.find("left as found"), std::string::npos) << again;
  EXPECT_EQ(again.find("failed"), std::string::npos) << again;
  EXPECT_EQ(killed_import::entries_below(ws), before);
  EXPECT_EQ(hidden_names(ws), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(journal(ws)));
}

// A killed import, then a folder holding files it had replaced renamed, or moved away and a link
// put at its name: the start puts back the rest, names that folder with what is left in it, does
// not say the import was put back, keeps the journal and serves; once the folder is back, the next
// start puts the workspace back exactly and removes the journal.
TEST_F(PlantedKillE2eTest, AFolderNotAtItsNameIsPutBackOnceItIsBack) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& ws, const fs::path& away)> move;
    std::function<void(const fs::path& ws, const fs::path& away)> move_back;
  };
  const std::vector<Case> cases = {
      {"renamed",
       [](const fs::path& ws, const fs::path&) { fs::rename(ws / "src/d05", ws / "src/d05x"); },
       [](const fs::path& ws, const fs::path&) { fs::rename(ws / "src/d05x", ws / "src/d05"); }},
      {"moved away, a link at its name",
       [](const fs::path& ws, const fs::path& away) {
         fs::rename(ws / "src/d05", away);
         fs::create_directory_symlink(away, ws / "src/d05");
       },
       [](const fs::path& ws, const fs::path& away) {
         fs::remove(ws / "src/d05");
         fs::rename(away, ws / "src/d05");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path ws = old_workspace(fmt::format("ws{}", n));
    const fs::path away = dir.path() / fmt::format("away{}", n++);
    ASSERT_TRUE(run_engine_once(engine_in(ws)));
    const auto before = killed_import::entries_below(ws);
    // Killed well after the files of src/d05 (the archive's order is by name): each of its 25
    // files holds the import's bytes, its old one set aside under a hidden name.
    import_until(ws, 200000);
    ASSERT_TRUE(fs::exists(journal(ws))) << c.what;
    ASSERT_EQ(hidden_names(ws / "src/d05").size(), 25u) << c.what;
    c.move(ws, away);

    const std::string first = planted_start_and_snapshot(engine_in(ws));
    EXPECT_NE(first.find("is not wholly undone"), std::string::npos) << c.what << first;
    EXPECT_EQ(first.find("was put back"), std::string::npos) << c.what << first;
    EXPECT_NE(first.find("are not put back: src/d05/ (25 of the import's entries, 25 entries it "
                         "had set aside); in the other folders, "),
              std::string::npos)
        << c.what << first;
    EXPECT_EQ(first.find("stopped was put back"), std::string::npos) << c.what << first;
    EXPECT_TRUE(fs::exists(journal(ws))) << c.what;
    c.move_back(ws, away);

    const std::string again = planted_start_and_snapshot(engine_in(ws));
    EXPECT_NE(again.find("stopped was put back"), std::string::npos) << c.what << again;
    EXPECT_EQ(again.find("left as found"), std::string::npos) << c.what << again;
    EXPECT_EQ(killed_import::entries_below(ws), before) << c.what;
    EXPECT_EQ(hidden_names(ws), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(fs::exists(journal(ws))) << c.what;
  }
}

}  // namespace
}  // namespace zv::e2e
