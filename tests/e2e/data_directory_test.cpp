// The data directory's rules through the engine binary: a start on a place that a cloned
// repository, another user or a careless mode could have prepared fails at once and writes
// nothing where a link points; a place the user names may be a link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

// `ws` with its (default) data directory, and `outside`, a folder a link may point to.
struct DataDirLayout {
  fs::path ws;
  fs::path outside;
  fs::path data() const { return ws / ".ostrel"; }
};

struct StartCase {
  const char* name;
  std::function<void(const DataDirLayout&)> prepare;
  std::vector<std::string> args;  // after --workspace; {} = the default data directory
  std::string refusal;            // a piece of the start-up error; empty = the start succeeds
  std::function<void(const DataDirLayout&)> check = {};  // more to look at afterwards
};

void make_private_folder(const fs::path& p) {
  fs::create_directories(p);
  ::chmod(p.c_str(), 0700);
}

// Every entry below `folder`, as "name" lines.
std::vector<std::string> entries_below(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    found.push_back(fs::relative(entry.path(), folder).string());
  }
  return found;
}

std::vector<StartCase> start_cases() {
  const auto data_with = [](mode_t mode, uid_t owner) {
    return [=](const DataDirLayout& l) {
      fs::create_directory(l.data());
      ASSERT_EQ(::chmod(l.data().c_str(), mode), 0);
      ASSERT_EQ(::chown(l.data().c_str(), owner, static_cast<gid_t>(-1)), 0);
    };
  };
  const auto outside_with = [](mode_t mode, uid_t owner) {
    return [=](const DataDirLayout& l) {
      ASSERT_EQ(::chmod(l.outside.c_str(), mode), 0);
      ASSERT_EQ(::chown(l.outside.c_str(), owner, static_cast<gid_t>(-1)), 0);
    };
  };
  const auto linked_entry = [](const char* name, bool folder) {
    return [=](const DataDirLayout& l) {
      make_private_folder(l.data());
      const fs::path target = l.outside / (folder ? "" : "target");
      fs::create_symlink(folder ? l.outside : target, l.data() / name);
    };
  };
  const auto ws_with = [](mode_t mode, uid_t owner) {
    return [=](const DataDirLayout& l) {
      ASSERT_EQ(::chmod(l.ws.c_str(), mode), 0);
      ASSERT_EQ(::chown(l.ws.c_str(), owner, static_cast<gid_t>(-1)), 0);
    };
  };
  // The database's file standing as `make` leaves it.
  const auto database = [](std::function<void(const DataDirLayout&, const fs::path& db)> make) {
    return [=](const DataDirLayout& l) {
      make_private_folder(l.data());
      std::ofstream(l.data() / "zevirodev.db") << "";
      make(l, l.data() / "zevirodev.db");
    };
  };
  const auto another_database = [](const DataDirLayout& l) {
    return l.ws.parent_path() / "other.db";
  };
  const uid_t me = ::geteuid();
  const std::string other_user =
      "is owned by another user (uid 1000; the engine runs as uid " + std::to_string(me) + ")";
  const std::string writable = "may be written by its group or by others (mode ";
  const std::string named = "--data-dir";
  const std::string above = "The data directory {data} lies inside ";
  return {
      {"fresh", [](const DataDirLayout&) {}, {}, ""},
      {"existing 0755", data_with(0755, me), {}, ""},
      {"default link",
       [](const DataDirLayout& l) { fs::create_directory_symlink(l.outside, l.data()); },
       {},
       "The data directory {data} is a symbolic link"},
      {"default of another user", data_with(0700, 1000), {}, other_user},
      {"default 0777", data_with(0777, me), {}, writable + "0777)"},
      {"default 0770", data_with(0770, me), {}, writable + "0770)"},
      {"default 0757", data_with(0757, me), {}, writable + "0757)"},
      {"named link to a good folder",
       [](const DataDirLayout& l) { fs::create_directory_symlink(l.outside, l.ws / "chosen"); },
       {named, "chosen"},
       ""},
      {"named .ostrel link",
       [](const DataDirLayout& l) { fs::create_directory_symlink(l.outside, l.data()); },
       {named, ".ostrel"},
       ""},
      {"named of another user", outside_with(0700, 1000), {named, "{outside}"}, other_user},
      {"named 0770", outside_with(0770, me), {named, "{outside}"}, writable + "0770)"},
      {"named 0757", outside_with(0757, me), {named, "{outside}"}, writable + "0757)"},
      {"database link",
       linked_entry("zevirodev.db", false),
       {},
       "The data directory's file {data}/zevirodev.db is a symbolic link"},
      {"database journal link",
       linked_entry("zevirodev.db-wal", false),
       {},
       "The data directory's file {data}/zevirodev.db-wal is a symbolic link"},
      {"shadow link",
       linked_entry("shadow", true),
       {},
       "The data directory's folder {data}/shadow is a symbolic link"},
      {"archives link",
       linked_entry("archives", true),
       {},
       "The data directory's folder {data}/archives is a symbolic link"},
      {"lock link",
       linked_entry("engine.lock", false),
       {},
       "The data directory's file {data}/engine.lock is a symbolic link"},
      // Whoever may rename an entry in a folder on the data directory's real path could move it
      // under the engine: no such folder is taken, and nothing is made there.
      {"workspace of another user",
       ws_with(0755, 1000),
       {},
       above + "{ws}, which " + other_user,
       [](const DataDirLayout& l) { EXPECT_EQ(entries_below(l.ws), std::vector<std::string>{}); }},
      {"workspace its group may write",
       ws_with(0775, me),
       {},
       above + "{ws}, which " + writable + "0775) and has no sticky bit"},
      {"named below another user's folder",
       outside_with(0755, 1000),
       {named, "{outside}/data"},
       "The data directory {outside}/data lies inside {outside}, which " + other_user},
      {"named in a sticky folder anyone may write",
       outside_with(01777, me),
       {named, "{outside}/data"},
       ""},
      {"named through a link in another user's folder",
       [=](const DataDirLayout& l) {
         make_private_folder(l.ws / "real");
         fs::create_directory_symlink(l.ws / "real", l.outside / "chosen");
         outside_with(0755, 1000)(l);
       },
       {named, "{outside}/chosen"},
       ""},
      // The files the engine reads back are its own alone.
      {"database with a second name",
       database([=](const DataDirLayout& l, const fs::path& db) {
         std::ofstream(another_database(l)) << "another database";
         fs::remove(db);
         fs::create_hard_link(another_database(l), db);
       }),
       {},
       "The data directory's file {data}/zevirodev.db has 2 names (hard links), not one",
       [=](const DataDirLayout& l) {
         EXPECT_EQ(read_bytes(another_database(l)), "another database");
       }},
      {"database of another user",
       database([](const DataDirLayout&, const fs::path& db) {
         ASSERT_EQ(::chown(db.c_str(), 1000, 1000), 0);
       }),
       {},
       "The data directory's file {data}/zevirodev.db " + other_user},
      {"database journal its group may write",
       database([](const DataDirLayout&, const fs::path& db) {
         const fs::path wal = db.string() + "-wal";
         std::ofstream(wal) << "";
         ASSERT_EQ(::chmod(wal.c_str(), 0664), 0);
       }),
       {},
       "The data directory's file {data}/zevirodev.db-wal " + writable + "0664)"},
  };
}

std::string with_places(std::string text, const DataDirLayout& l) {
  for (const auto& [mark, value] : {std::pair{std::string("{data}"), l.data().string()},
                                    std::pair{std::string("{outside}"), l.outside.string()},
                                    std::pair{std::string("{ws}"), l.ws.string()}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

TEST(DataDirectoryE2eTest, AStartTakesOnlyADataDirectoryThatKeepsItsRules) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders to another user needs root";
  for (const StartCase& c : start_cases()) {
    TempDir dir;
    const DataDirLayout layout{dir.path() / "ws", dir.path() / "outside"};
    make_private_folder(layout.ws);
    make_private_folder(layout.outside);
    c.prepare(layout);
    std::vector<std::string> args{"--environment-id", "env-test", "--workspace",
                                  layout.ws.string()};
    for (const std::string& arg : c.args) args.push_back(with_places(arg, layout));
    const CommandOutput run = run_engine(args, layout.ws);

    if (c.check) c.check(layout);
    if (c.refusal.empty()) {
      EXPECT_TRUE(run.status.ok()) << c.name << ": " << run.err;
      const fs::path data = c.args.empty()
                                ? layout.data()
                                : fs::canonical(layout.ws / with_places(c.args.back(), layout));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "zevirodev.db"))) << c.name;
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(data / "shadow"))) << c.name;
      if (std::string(c.name) == "fresh") {
        struct stat st {};
        ASSERT_EQ(::lstat(layout.data().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
      }
      continue;
    }
    EXPECT_TRUE(run.status.ok(1)) << c.name << ": " << run.err;
    const std::string expected = with_places(c.refusal, layout);
    EXPECT_NE(run.err.find("Error: "), std::string::npos) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(expected), std::string::npos)
        << c.name << ": " << run.err << "\nexpected: " << expected;
    if (c.refusal.starts_with("The data directory") || c.refusal.starts_with("is ") ||
        c.refusal.starts_with("may ")) {
      EXPECT_NE(run.err.find("--data-dir names another place"), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.err.find("ready"), std::string::npos) << c.name << ": " << run.err;
    // Nothing is made or written where a link points, nor in a place refused for its owner
    // or mode.
    EXPECT_EQ(entries_below(layout.outside), std::vector<std::string>{}) << c.name;
    if (c.args.empty() && (c.refusal.starts_with("is ") || c.refusal.starts_with("may "))) {
      EXPECT_EQ(entries_below(layout.data()), std::vector<std::string>{}) << c.name;
    }
  }
}

// The stat cache standing as a link is neither read through at the start nor written through at
// the clean stop: the link is replaced by the engine's own file, the file it pointed to is kept.
TEST(DataDirectoryE2eTest, AStatCacheLinkIsNeitherReadNorWrittenThrough) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  fs::create_directories(ws / ".ostrel");
  dir.write_file("ws/a.txt", "a\n");
  const fs::path target = dir.write_file("outside/cache", "not a cache\n");
  fs::create_symlink(target, ws / ".ostrel" / "stat-cache");

  EngineProcess engine(EngineProcess::in_workspace(ws, {"--remote"}));
  EXPECT_TRUE(engine.request("createSnapshot", {{"agent_run_id", "run-1"}}).contains("result"))
      << engine.stderr_text();
  engine.close_stdin();
  EXPECT_TRUE(engine.wait_exit().ok()) << engine.stderr_text();

  EXPECT_EQ(read_bytes(target), "not a cache\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ws / ".ostrel" / "stat-cache")));
  EXPECT_EQ(entries_below(dir.path() / "outside"), std::vector<std::string>{"cache"});
}

// A stat cache that is not the engine's own file (another user's, one others may write, one with a
// second name) is not read: the start warns and reads every file, and the clean stop puts the
// engine's own file at the name, leaving a second name with the bytes it had.
TEST(DataDirectoryE2eTest, AStatCacheNotTheEnginesOwnIsIgnoredAndReplacedAtTheStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const struct Case {
    const char* what;
    std::function<void(const fs::path& cache, const fs::path& second)> make;
    const char* why;
  } cases[] = {
      {"another user's",
       [](const fs::path& c, const fs::path&) { ASSERT_EQ(::chown(c.c_str(), 4242, 4242), 0); },
       "it is owned by another user (uid 4242"},
      {"open to others", [](const fs::path& c, const fs::path&) { ::chmod(c.c_str(), 0606); },
       "it may be written by its group or by others (mode 0606)"},
      {"with a second name",
       [](const fs::path& c, const fs::path& second) { fs::create_hard_link(c, second); },
       "it has 2 names (hard links), not one"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path ws = dir.path() / "ws";
    dir.write_file("ws/a.txt", "a\n");
    const auto start_and_stop = [&] {
      EngineProcess engine(EngineProcess::in_workspace(ws, {"--remote"}));
      EXPECT_TRUE(engine.request("createSnapshot", {{"agent_run_id", "r"}}).contains("result"));
      engine.close_stdin();
      EXPECT_TRUE(engine.wait_exit().ok()) << engine.stderr_text();
      return engine.stderr_text();
    };
    start_and_stop();
    const fs::path cache = ws / ".ostrel" / "stat-cache";
    const std::string saved = read_bytes(cache);
    ASSERT_FALSE(saved.empty());
    const fs::path second = dir.path() / "second-name";
    c.make(cache, second);

    const std::string err = start_and_stop();
    EXPECT_NE(
        err.find("Ignoring a stat cache file that is not the engine's own: " + std::string(c.why)),
        std::string::npos)
        << c.what << ": " << err;
    struct stat st {};
    ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
    EXPECT_EQ(st.st_nlink, 1u) << c.what;
    if (fs::exists(second)) {
      EXPECT_EQ(read_bytes(second), saved) << c.what;
    }
  }
}

// An `archives` that became a link after the start: the exports (git's bundle included) and the
// unified import check it before each use, and write nothing where it points.
TEST(DataDirectoryE2eTest, ExportsWriteNothingThroughALinkedArchivesFolder) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(ws);
  fs::create_directories(outside);
  dir.write_file("ws/a.txt", "a\n");
  EngineProcess engine(EngineProcess::in_workspace(ws, {"--remote"}));
  const Json made = expect_result(engine, "createSnapshot", {{"agent_run_id", "run-1"}});
  const std::string id = made.value("snapshot_id", "");
  fs::remove_all(ws / ".ostrel" / "archives");
  fs::create_directory_symlink(outside, ws / ".ostrel" / "archives");
  // The data directory by its real path, as the engine reaches it after the start.
  const std::string refusal = "Configuration error: The data directory's folder " +
                              (ws / ".ostrel" / "archives").string() + " is a symbolic link";
  const fs::path archive = dir.write_file("in.tar.gz", "not an archive");
  for (const auto& [method, params] :
       {std::pair<const char*, Json>{"createSnapshotArchive", {{"snapshot_id", id}}},
        std::pair<const char*, Json>{"exportSnapshotBundle", {{"snapshot_id", id}}},
        std::pair<const char*, Json>{"exportUnifiedBundle", {{"snapshot_id", id}}},
        std::pair<const char*, Json>{"importUnifiedBundle", {{"bundle_path", archive.string()}}},
        std::pair<const char*, Json>{"importSnapshotArchive",
                                     {{"archive_path", archive.string()}, {"thread_id", "t"}}}}) {
    const Json error = expect_error(engine, method, params);
    EXPECT_EQ(error.value("code", 0), -32603) << method << ": " << error.dump();
    EXPECT_EQ(error.value("message", "").find(refusal), 0u) << method << ": " << error.dump();
  }
  EXPECT_EQ(entries_below(outside), std::vector<std::string>{});
}

}  // namespace
}  // namespace zv::e2e
