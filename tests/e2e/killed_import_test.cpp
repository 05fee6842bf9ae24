// An archive import killed part way, then a new engine start on the same data directory, through
// the real engine binary: the start puts the workspace back, all old, with no hidden name left,
// and says so on stderr. And an archive made by the tar program with a hard-link entry, imported
// twice.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/killed_import.hpp"
#include "shadow_git/unpack_journal_file.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

using KilledImportE2eTest = killed_import::KilledImportFixture;

// Stopped by kill -9 early, midway and late in a 600-file import (by how much of its journal it
// has written), the import is put back by the next start: the workspace is as it was before it,
// every file old (as in the safety snapshot the warning names), no hidden name left in any
// folder, the journal gone; and the engine then works on. Also where two names cannot be swapped
// (each replacement then two renames, the old file's first).
TEST_F(KilledImportE2eTest, AnImportKilledEarlyMidwayOrLateIsPutBackByTheNextStart) {
  for (const bool no_swaps : {false, true}) {
    // The journal of a whole import, to place the kills.
    const fs::path whole = old_workspace(no_swaps ? "whole-no-swaps" : "whole");
    const std::uintmax_t full = import_until(whole, 0, no_swaps);
    ASSERT_GT(full, 0u);
    for (const double at : {0.1, 0.5, 0.9}) {
      const std::string name =
          fmt::format("w{}{}", static_cast<int>(at * 100), no_swaps ? "-no-swaps" : "");
      const fs::path ws = old_workspace(name);
      {
        // The data directory as a first start leaves it, so that what is compared is the workspace.
        EngineOptions options = EngineProcess::in_workspace(ws, {"--remote"});
        options.stdin_file = "/dev/null";
        EngineProcess first(std::move(options));
        ASSERT_TRUE(first.wait_exit().ok());
      }
      const auto before = killed_import::entries_below(ws);
      import_until(ws, std::max<std::uintmax_t>(1, static_cast<std::uintmax_t>(full * at)),
                   no_swaps);
      ASSERT_TRUE(fs::exists(journal(ws))) << at << " " << no_swaps;
      {
        // Where names cannot be swapped, the journal holds the second rename of a replacement.
        const auto left = read_journal(journal(ws));
        ASSERT_TRUE(left && *left) << at;
        const bool moved_in = std::any_of(
            (*left)->steps.begin(), (*left)->steps.end(),
            [](const JournalRecord& r) { return r.kind == JournalRecord::Kind::MovingIn; });
        EXPECT_EQ(moved_in, no_swaps) << at;
      }
      ASSERT_NE(killed_import::entries_below(ws), before) << at << " " << no_swaps;

      EngineProcess next(engine_in(ws, no_swaps));
      const Json made = expect_result(next, "createSnapshot", {{"agent_run_id", "after"}});
      EXPECT_TRUE(made.contains("snapshot_id")) << at << " " << no_swaps;
      next.close_stdin();
      EXPECT_TRUE(next.wait_exit().ok()) << at << " " << no_swaps;
      EXPECT_EQ(killed_import::entries_below(ws), before) << at << " " << no_swaps;
      EXPECT_EQ(killed_import::hidden_names(ws), std::vector<std::string>{})
          << at << " " << no_swaps;
      EXPECT_FALSE(fs::exists(journal(ws))) << at << " " << no_swaps;
      const std::string err = next.stderr_text();
      std::smatch line;
      ASSERT_TRUE(std::regex_search(
          err, line,
          std::regex("WARN ostrel_zevirodev: An import cut short when the engine stopped was put "
                     "back \\(safety snapshot ([0-9a-f-]{36}), tree ([0-9a-f]{40})\\): [0-9]+ "
                     "entries it had made removed, [0-9]+ entries it had set aside put back, 0 "
                     "folder modes and file times set back\n")))
          << at << " " << no_swaps << err;
      // The safety snapshot the line names holds the workspace as it is now.
      EXPECT_EQ(made["tree_hash"], line[2].str()) << at << " " << no_swaps;
    }
  }
}

// An archive the tar program made of a.txt and its second name b.txt (an entry "b.txt link to
// a.txt") imports over its own files: the second import gives the same tree, and a.txt and b.txt
// are one file.
TEST_F(KilledImportE2eTest, AnArchiveWithAHardLinkEntryImportsTwice) {
  const fs::path ws = dir.path() / "hl";
  dir.write_file("hl/a.txt", "one file, two names\n");
  fs::create_hard_link(ws / "a.txt", ws / "b.txt");
  const fs::path linked = dir.path() / "linked.tar.gz";
  ASSERT_TRUE(run_program({"tar", "-czf", linked.string(), "-C", ws.string(), "a.txt", "b.txt"})
                  .status.ok());
  ASSERT_NE(run_program({"tar", "-tvzf", linked.string()}).out.find("b.txt link to a.txt"),
            std::string::npos);
  EngineProcess engine(EngineProcess::in_workspace(ws, {"--remote"}));
  std::vector<std::string> trees;
  for (int round = 0; round < 2; ++round) {
    const Json r = expect_result(engine, "importSnapshotArchive",
                                 {{"archive_path", linked.string()}, {"thread_id", "t"}});
    ASSERT_TRUE(r.contains("tree_hash")) << round;
    trees.push_back(r["tree_hash"]);
    struct stat a, b;
    ASSERT_EQ(::stat((ws / "a.txt").c_str(), &a), 0);
    ASSERT_EQ(::stat((ws / "b.txt").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << round;
    EXPECT_EQ(read_bytes(ws / "b.txt"), "one file, two names\n");
  }
  EXPECT_EQ(trees[0], trees[1]);
  EXPECT_EQ(killed_import::hidden_names(ws), std::vector<std::string>{});
  engine.close_stdin();
  EXPECT_TRUE(engine.wait_exit().ok());
}

}  // namespace
}  // namespace zv::e2e
