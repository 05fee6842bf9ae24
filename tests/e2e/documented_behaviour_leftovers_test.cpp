// What the method reference and the README say about the edges of five things, asked of the real
// binary: what a change-set diff holds for, a workspace commit that does not come about, what a
// failed fs_write leaves, which imports a unified bundle carries to its receiver, and folders of
// the data directory mounted into the workspace.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/narrative_engine.hpp"
#include "shadow_git/tar_fixture.hpp"
#include "support/narrative_document.hpp"

namespace zv::e2e {
namespace {

using zv::testing::narrative_text;

namespace fs = std::filesystem;

// A file system mounted on a folder of the test, taken away again at the end (lazily, should
// something still hold it). `error` is the errno when the kernel refused the mount.
class TestMountL {
 public:
  TestMountL(const fs::path& source, const fs::path& target, const char* type, unsigned long flags,
             const char* options)
      : target_(target) {
    if (::mount(source.c_str(), target.c_str(), type, flags, options) != 0) error_ = errno;
  }
  ~TestMountL() {
    if (error_ == 0) ::umount2(target_.c_str(), MNT_DETACH);
  }
  TestMountL(const TestMountL&) = delete;
  TestMountL& operator=(const TestMountL&) = delete;

  int error() const { return error_; }

 private:
  fs::path target_;
  int error_ = 0;
};

// A read-only tmpfs on `target`.
std::unique_ptr<TestMountL> read_only_tmpfs_l(const fs::path& target) {
  fs::create_directories(target);
  return std::make_unique<TestMountL>("tmpfs", target, "tmpfs", MS_RDONLY, "size=64k");
}

// `source` bound onto `target`, as `mount --bind` does.
std::unique_ptr<TestMountL> bind_mount_l(const fs::path& source, const fs::path& target) {
  fs::create_directories(target);
  return std::make_unique<TestMountL>(source, target, nullptr, MS_BIND, nullptr);
}

constexpr std::string_view kNarrativeTimeL = "2025-01-01T00:00:00+00:00";

class DocumentedLeftovers : public NarrativeEngine {
 protected:
  Json error(std::string_view method, const Json& params = Json()) {
    return expect_error(*engine_, method, params);
  }
  static Json ctx(const std::string& run) { return {{"agent_run_id", run}}; }
  fs::path data() const { return dir_.path() / ".ostrel"; }

  // The newest node of the graph: the last mutation window opened.
  Json newest_window() { return result("get_zevirodev_graph", {{"limit", 1}})["nodes"][0]; }

  // The rows of each table that a failed fs_write may or may not add to.
  struct RowCounts {
    int snapshots, windows, change_sets, trace_records;
    bool operator==(const RowCounts&) const = default;
  };
  RowCounts row_counts() {
    const auto count = [&](const char* table) {
      return std::stoi(q(std::string("SELECT count(*) FROM ") + table));
    };
    return {count("snapshots"), count("mutation_windows"), count("change_sets"),
            count("trace_records")};
  }

  // An fs_write that fails after its before row: that row, one open window without a change set,
  // nothing else stored, and the folders it made.
  void expect_failed_write(const std::string& path, const std::string& run,
                           const std::string& message, const std::vector<std::string>& made) {
    RowCounts counts = row_counts();
    ++counts.snapshots;
    ++counts.windows;
    EXPECT_EQ(error("fs_write", {{"path", path}, {"content", "x"}, {"context", ctx(run)}}),
              (Json{{"code", -32000}, {"message", message}}))
        << path;
    EXPECT_TRUE(row_counts() == counts) << path;
    const Json before = result("get_timeline", {{"limit", 1}})["snapshots"][0];
    EXPECT_EQ(before["agent_run_id"], run) << path;
    const Json node = newest_window();
    EXPECT_EQ(node["node_type"], "mutation") << path;
    EXPECT_EQ(node["file_path"], nullptr) << path;
    const Json window = result("get_mutation_window_details", {{"window_id", node["id"]}});
    EXPECT_EQ(window["snapshot_before"], before["tree_hash"]) << path;
    EXPECT_EQ(window["snapshot_after"], nullptr) << path;
    EXPECT_EQ(window["ended_at"], nullptr) << path;
    EXPECT_EQ(window["changesets"], Json::array()) << path;
    for (const std::string& folder : made) {
      EXPECT_TRUE(fs::is_directory(dir_.path() / folder)) << path << ": " << folder;
    }
  }

  // A unified bundle file holding these entries, written by the gzip program.
  fs::path unified_file(const std::vector<zv::testing::TarEntry>& entries) {
    return files_.write_file(
        "unified.tar.gz",
        run_program({"gzip", "-n", "-c"}, {}, zv::testing::tar_bytes(entries)).out);
  }

  TempDir files_;
};

// ---- The change-set diff ----

TEST_F(DocumentedLeftovers, AChangeSetDiffIsAnEditOfTheLinesAsCutAndNoStandardPatch) {
  start();
  const std::string run = agent_run(thread(objective()));
  struct Piece {
    char sign;
    std::string line;  // terminator included
  };
  struct Case {
    std::string old_text;
    std::string new_text;
    std::vector<Piece> pieces;         // the stored diff after its headers, line by line
    std::optional<std::string> hunks;  // the diff_snapshots text when it is worth showing
  };
  const std::vector<Case> cases = {
      // A line without a terminator runs into the next sign.
      {"a\nb", "a\nc", {{' ', "a\n"}, {'-', "b"}, {'+', "c"}}, std::nullopt},
      {"a\nb\n", "a\nb", {{' ', "a\n"}, {'-', "b\n"}, {'+', "b"}}, std::nullopt},
      // A lone CR ends a line here; in diff_snapshots the whole text is one line.
      {"a\rb\rc\r",
       "a\rB\rc\r",
       {{' ', "a\r"}, {'-', "b\r"}, {'+', "B\r"}, {' ', "c\r"}},
       "--- p.txt\n+++ p.txt\n@@ -1 +1 @@\n-a\rb\rc\r\n\\ No newline at end of file\n"
       "+a\rB\rc\r\n\\ No newline at end of file\n"},
  };
  for (const Case& c : cases) {
    const std::string shown = Json(c.new_text).dump();
    fs::remove(dir_.path() / "p.txt");
    result("fs_write", {{"path", "p.txt"}, {"content", c.old_text}, {"context", ctx(run)}});
    result("fs_write", {{"path", "p.txt"}, {"content", c.new_text}, {"context", ctx(run)}});
    const Json window =
        result("get_mutation_window_details", {{"window_id", newest_window()["id"]}});
    ASSERT_EQ(window["changesets"].size(), 1u) << shown;
    const std::string file = (dir_.path() / "p.txt").string();
    std::string expected = "--- a/" + file + "\n+++ b/" + file + "\n";
    std::string old_lines, new_lines;
    for (const Piece& piece : c.pieces) {
      expected += piece.sign + piece.line;
      if (piece.sign != '+') old_lines += piece.line;
      if (piece.sign != '-') new_lines += piece.line;
    }
    const std::string stored = window["changesets"][0]["diff"];
    EXPECT_EQ(stored, expected) << shown;
    // What it holds: the kept and removed lines are the old text, the kept and added the new.
    EXPECT_EQ(old_lines, c.old_text) << shown;
    EXPECT_EQ(new_lines, c.new_text) << shown;

    // The same change from diff_snapshots is a patch that git applies; the stored one is not.
    const Json diff = result("diff_snapshots", {{"from_hash", window["snapshot_before"]},
                                                {"to_hash", window["snapshot_after"]}});
    const std::string hunks = diff["diffs"]["p.txt"];
    if (c.hunks) {
      EXPECT_EQ(hunks, *c.hunks) << shown;
    }
    TempDir apply;
    const EnvChanges outside_any_repository = {
        {"GIT_CEILING_DIRECTORIES", apply.path().parent_path().string()}};
    for (const auto& [patch, applies] : {std::pair{hunks, true}, std::pair{stored, false}}) {
      apply.write_file("p.txt", c.old_text);
      const fs::path patch_file = apply.write_file("change.patch", patch);
      const CommandOutput applied =
          run_program({"git", "apply", "-p0", "--whitespace=nowarn", patch_file.string()},
                      apply.path(), {}, outside_any_repository);
      EXPECT_EQ(applied.status.ok(), applies) << shown << ": " << applied.err;
      EXPECT_EQ(read_bytes(apply.path() / "p.txt"), applies ? c.new_text : c.old_text) << shown;
    }
  }

  // Two groups: the empty line between them follows the first group's lone CR, making a CR LF.
  const auto cr_lines = [](const char* first, const char* last) {
    return std::string(first) + "\r2\r3\r4\r5\r6\r7\r8\r9\r" + last + "\r";
  };
  fs::remove(dir_.path() / "p.txt");
  result("fs_write", {{"path", "p.txt"}, {"content", cr_lines("1", "10")}, {"context", ctx(run)}});
  result("fs_write", {{"path", "p.txt"}, {"content", cr_lines("X", "Y")}, {"context", ctx(run)}});
  const Json window = result("get_mutation_window_details", {{"window_id", newest_window()["id"]}});
  const std::string file = (dir_.path() / "p.txt").string();
  EXPECT_EQ(window["changesets"][0]["diff"],
            "--- a/" + file + "\n+++ b/" + file + "\n-1\r+X\r 2\r 3\r 4\r\n 7\r 8\r 9\r-10\r+Y\r");
}

// ---- addCommit with commit_to_main_repo ----

TEST(DocumentedWorkspaceCommitL, AWorkspaceCommitThatDoesNotComeAboutIsNullAndLeavesTheIndex) {
  struct Case {
    std::string name;
    bool repository;
    std::vector<std::string> setup;   // git config entries ("key=value") of the repository
    std::optional<std::string> hook;  // a pre-commit hook
    std::string workspace;            // below the repository's top
    bool new_file;
    bool committed;
    std::string staged;  // `git diff --cached --name-only` afterwards
  };
  const std::vector<std::string> identity = {"user.name=u", "user.email=u@example.com"};
  const std::vector<Case> cases = {
      {"no repository", false, {}, std::nullopt, ".", true, false, ""},
      {"nothing to commit", true, identity, std::nullopt, ".", false, false, ""},
      // No identity in any configuration, and none that git may guess from the host's name.
      {"no identity", true, {"user.useConfigOnly=true"}, std::nullopt, ".", true, false, "b.txt"},
      {"a refusing hook", true, identity, "#!/bin/sh\nexit 1\n", ".", true, false, "b.txt"},
      // `git add -A` takes the whole repository, also what lies outside the workspace.
      {"a workspace inside", true, identity, std::nullopt, "ws", true, true, ""},
  };
  for (const Case& c : cases) {
    TempDir root;
    TempDir home;
    TempDir config_home;
    const fs::path top = root.path() / "top";
    const fs::path ws = top / c.workspace;
    fs::create_directories(ws);
    const auto user_git = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"git", "-C", top.string()});
      std::string out = run_program(args).out;
      if (!out.empty() && out.back() == '\n') out.pop_back();
      return out;
    };
    if (c.repository) {
      user_git({"init", "-q"});
      user_git({"-c", "user.name=u", "-c", "user.email=u@example.com", "commit", "-q",
                "--allow-empty", "-m", "first"});
      for (const std::string& entry : c.setup) {
        const auto equals = entry.find('=');
        user_git({"config", entry.substr(0, equals), entry.substr(equals + 1)});
      }
      if (c.hook) {
        const fs::path hook = root.write_file("top/.git/hooks/pre-commit", *c.hook);
        fs::permissions(hook, fs::perms::owner_all);
      }
    }
    if (c.workspace != ".") root.write_file("top/outside.txt", "o\n");
    if (c.new_file) root.write_file((fs::path("top") / c.workspace / "b.txt").string(), "b\n");

    EngineOptions options =
        EngineProcess::in_workspace(ws, {"--workspace", ws.string(), "--remote"});
    options.env = {{"HOME", home.path().string()},
                   {"XDG_CONFIG_HOME", config_home.path().string()},
                   {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"GIT_CEILING_DIRECTORIES", root.path().string()},
                   {"GIT_AUTHOR_NAME", std::nullopt},
                   {"GIT_AUTHOR_EMAIL", std::nullopt},
                   {"GIT_COMMITTER_NAME", std::nullopt},
                   {"GIT_COMMITTER_EMAIL", std::nullopt},
                   {"EMAIL", std::nullopt}};
    EngineProcess engine(std::move(options));
    const std::string head_before = user_git({"rev-parse", "HEAD"});
    const std::string s = expect_result(engine, "createSnapshot",
                                        {{"agent_run_id", "r"}, {"thread_id", "t"}})["snapshot_id"];
    const Json made = expect_result(engine, "addCommit",
                                    {{"thread_id", "t"},
                                     {"message", "m"},
                                     {"snapshot_ids", {s}},
                                     {"commit_to_main_repo", true}});
    EXPECT_TRUE(full_match(made["commit_hash"].get<std::string>(), "[0-9a-f]{40}")) << c.name;
    const std::string stored = sqlite(ws / ".ostrel" / "zevirodev.db",
                                      "SELECT ifnull(main_repo_commit_hash, 'NULL') FROM commits");
    if (c.committed) {
      EXPECT_EQ(made["main_repo_commit_hash"], user_git({"rev-parse", "HEAD"})) << c.name;
      EXPECT_EQ(stored, user_git({"rev-parse", "HEAD"})) << c.name;
      EXPECT_EQ(user_git({"show", "--name-only", "--format=", "HEAD"}), "outside.txt\nws/b.txt");
    } else {
      EXPECT_EQ(made["main_repo_commit_hash"], nullptr) << c.name;
      EXPECT_EQ(stored, "NULL") << c.name;
      if (c.repository) {
        EXPECT_EQ(user_git({"rev-parse", "HEAD"}), head_before) << c.name;
        // Staged by `git add -A` and left so: the commit did not come about.
        EXPECT_EQ(user_git({"diff", "--cached", "--name-only"}), c.staged) << c.name;
      }
    }
    if (c.repository) {
      EXPECT_EQ(user_git({"ls-files"}).find(".ostrel"), std::string::npos) << c.name;
    }
  }
}

// ---- A failed fs_write ----

TEST_F(DocumentedLeftovers, AFailedWriteLeavesItsBeforeRowAnOpenWindowAndTheFoldersItMade) {
  start();
  const std::string run = agent_run(thread(objective()));
  fs::create_directory(dir_.path() / "existing-dir");
  dir_.write_file("file.txt", "f\n");
  const std::string is_a_directory = "IO error: Is a directory (os error 21)";
  const std::string file_in_the_way = "IO error: File exists (os error 17)";
  struct Case {
    std::string path;
    std::string message;
    std::vector<std::string> made;
  };
  const std::vector<Case> cases = {
      // A trailing "/" names a folder: it is made, then written as one.
      {"new/deeper/", is_a_directory, {"new", "new/deeper"}},
      {"existing-dir", is_a_directory, {}},
      {"file.txt/x", file_in_the_way, {}},
      {"made/../file.txt/y", file_in_the_way, {"made"}},
  };
  for (const Case& c : cases) expect_failed_write(c.path, run, c.message, c.made);
  EXPECT_EQ(read_bytes(dir_.path() / "file.txt"), "f\n");

  // An agent run that names none fails at the before row, which is not stored.
  const RowCounts counts = row_counts();
  EXPECT_EQ(error("fs_write", {{"path", "n.txt"}, {"content", "x"}, {"context", ctx("none")}}),
            (Json{{"code", -32002},
                  {"message", R"(AsyncDb error: Sqlite("FOREIGN KEY constraint failed"))"}}));
  EXPECT_TRUE(row_counts() == counts);
  EXPECT_FALSE(fs::exists(dir_.path() / "n.txt"));
}

TEST_F(DocumentedLeftovers, AWriteOnAReadOnlyFileSystemLeavesTheSame) {
  start();
  const std::string run = agent_run(thread(objective()));
  const auto mounted = read_only_tmpfs_l(dir_.path() / "ro");
  if (mounted->error() != 0) GTEST_SKIP() << "no tmpfs mount: " << std::strerror(mounted->error());
  const std::string read_only = "IO error: Read-only file system (os error 30)";
  expect_failed_write("ro/x.txt", run, read_only, {});
  // A folder that cannot be made.
  expect_failed_write("ro/sub/x.txt", run, read_only, {});
  expect_failed_write("new/../ro/y.txt", run, read_only, {"new"});
}

// ---- pruneSnapshots on a receiver ----

TEST_F(DocumentedLeftovers, AReceiversPruneSparesCommittedTreesAndRelayedImportsOnly) {
  start();
  const std::string t = thread(objective());
  const std::string run = agent_run(t);
  const auto snapshot = [&](const std::string& file) {
    dir_.write_file(file, file);
    return result("createSnapshot", {{"agent_run_id", run}})["snapshot_id"].get<std::string>();
  };
  const std::string committed = snapshot("a.txt");
  result("addCommit",
         {{"thread_id", t}, {"message", "m"}, {"snapshot_ids", Json::array({committed})}});
  const std::string archived = snapshot("b.txt");
  const std::string archive =
      result("createSnapshotArchive", {{"snapshot_id", archived}})["archive_path"];
  dir_.write_file("extra.txt", "not in the archive");
  const std::string archive_import =
      result("importSnapshotArchive", {{"archive_path", archive}, {"thread_id", t}})["snapshot_id"];
  // An import row that came in with a snapshot of this engine's own agent run.
  const Json relayed = {{"id", "relayed"},
                        {"tree_hash", std::string(40, '1')},
                        {"created_at", kNarrativeTimeL},
                        {"agent_run_id", run},
                        {"description", nullptr}};
  const Json relayed_import = {{"id", "relayed-import"},
                               {"snapshot_id", "relayed"},
                               {"remote_snapshot_ref_id", nullptr},
                               {"remote_environment_id", nullptr},
                               {"import_method", "archive"},
                               {"imported_at", kNarrativeTimeL},
                               {"previous_snapshot_id", nullptr}};
  const fs::path narrative =
      unified_file({{.name = "zevirodev.json",
                     .data = narrative_text(
                         {{"snapshots", {relayed}}, {"snapshot_imports", {relayed_import}}})}});
  result("importUnifiedBundle", {{"bundle_path", narrative.string()}});

  // The bundle of the archive import itself carries its snapshot without its import row.
  const std::string bundle =
      result("exportUnifiedBundle", {{"snapshot_id", archive_import}})["bundle_path"];
  const Json document = Json::parse(run_program({"tar", "-xzOf", bundle, "zevirodev.json"}).out);
  std::set<std::string> carried;
  for (const Json& row : document["snapshots"]) carried.insert(row["id"].get<std::string>());
  EXPECT_EQ(carried, (std::set<std::string>{committed, archived, "relayed"}));
  ASSERT_EQ(document["snapshot_imports"].size(), 1u);
  EXPECT_EQ(document["snapshot_imports"][0]["snapshot_id"], "relayed");

  TempDir receiver_ws;
  EngineOptions options =
      EngineProcess::in_workspace(receiver_ws.path(), {"--workspace", receiver_ws.path().string()});
  options.args[1] = "env-receiver";
  EngineProcess receiver(std::move(options));
  EXPECT_EQ(
      expect_result(receiver, "importUnifiedBundle", {{"bundle_path", bundle}})["snapshot_ids"],
      Json::array({archive_import}));
  const Json answer = expect_result(receiver, "pruneSnapshots", Json::object());
  std::set<std::string> pruned;
  for (const Json& id : answer["pruned_ids"]) pruned.insert(id.get<std::string>());
  EXPECT_EQ(pruned, (std::set<std::string>{archived, archive_import}));
}

// ---- Folders of the data directory mounted into the workspace ----

TEST_F(DocumentedLeftovers, OnlyTheDataDirectoryItselfIsRecognisedWhenBoundIntoTheWorkspace) {
  start();
  const std::string run = agent_run(thread(objective()));
  dir_.write_file(".ostrel/archives/kept.txt", "kept");
  const auto archives = bind_mount_l(data() / "archives", dir_.path() / "bound-archives");
  if (archives->error() != 0) GTEST_SKIP() << "no bind mount: " << std::strerror(archives->error());
  const auto whole = bind_mount_l(data(), dir_.path() / "bound-data");
  ASSERT_EQ(whole->error(), 0) << std::strerror(whole->error());

  // A bound folder of it is a folder like any other: changed through, and taken into snapshots.
  result("fs_write", {{"path", "bound-archives/x.txt"}, {"content", "x"}, {"context", ctx(run)}});
  EXPECT_EQ(read_bytes(data() / "archives" / "x.txt"), "x");
  result("fs_delete", {{"path", "bound-archives/kept.txt"}, {"context", ctx(run)}});
  EXPECT_FALSE(fs::exists(data() / "archives" / "kept.txt"));
  const std::string s = result("createSnapshot", {{"agent_run_id", run}})["snapshot_id"];
  const auto listing = [&](const std::string& path) {
    return call("browseSnapshot",
                {{"snapshot_id", s}, {"command", {{"type", "listDirectory"}, {"path", path}}}});
  };
  EXPECT_EQ(listing("bound-archives")["result"]["entries"], Json::parse(R"([["x.txt",false]])"));

  // The data directory itself is recognised wherever it is mounted.
  EXPECT_EQ(
      error("fs_write", {{"path", "bound-data/y.txt"}, {"content", "y"}, {"context", ctx(run)}}),
      (Json{{"code", -32600},
            {"message",
             "Invalid operation: Path is inside the engine's data directory: "
             "bound-data/y.txt"}}));
  EXPECT_FALSE(fs::exists(data() / "y.txt"));
  EXPECT_EQ(listing("bound-data")["error"]["code"], -32060);
}

}  // namespace
}  // namespace zv::e2e
