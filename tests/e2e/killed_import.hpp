// What the tests of killed imports share: an archive of 600 files, a workspace holding the old
// version of 500 of them, a look at every entry below a folder, and an import stopped by kill -9
// once its journal holds so many bytes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace zv::e2e {

namespace killed_import {

namespace fs = std::filesystem;

constexpr int kChanged = 500;  // files the archive holds anew
constexpr int kAdded = 100;    // files (and folders) only the archive has

inline std::string changed_name(int i) {
  return fmt::format("src/d{:02}/file{:03}.txt", i % 20, i);
}
inline std::string added_name(int i) { return fmt::format("added/d{:02}/new{:03}.txt", i % 10, i); }
// Bodies of a few KiB, so that the unpack takes long enough to be stopped at chosen points.
inline std::string body(const std::string& what, int i) {
  return fmt::format("{} {}\n", what, i) + std::string(3000 + i % 7 * 100, 'a' + i % 26);
}

// Every entry below `root` but the data folder, as lstat sees it.
inline std::map<std::string, std::string> entries_below(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    if (it->path().filename() == ".ostrel") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    std::string what = fmt::format("type {:o} mode {:o}", st.st_mode & S_IFMT, st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) {
      what += fmt::format(" time {}.{} bytes {:x}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                          std::hash<std::string>{}(read_bytes(it->path())));
    }
    state[it->path().lexically_relative(root).string()] = what;
  }
  return state;
}

inline std::vector<std::string> hidden_names(const fs::path& root) {
  static const std::regex hidden(R"(\.ostrel-[0-9a-f]{16}\.tmp)");
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (std::regex_match(e.path().filename().string(), hidden)) found.push_back(e.path());
  }
  return found;
}

// How much of the journal holds records: the file is written through a mapping of blocks
// taken ahead, so it ends in zeros. Read in one call and scanned a word at a time, so that a poll
// costs little next to the unpack it follows.
inline std::uintmax_t journal_bytes(const fs::path& path) {
  thread_local std::vector<char> bytes(8 << 20);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
  ::close(fd);
  std::size_t end = n > 0 ? static_cast<std::size_t>(n) : 0;
  while (end >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + end - 8, 8);
    if (word != 0) break;
    end -= 8;
  }
  while (end > 0 && bytes[end - 1] == 0) --end;
  return end;
}

class KilledImportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The archive's files, made by the tar program from a folder of their own.
    const fs::path source = dir.path() / "archived";
    for (int i = 0; i < kChanged; ++i)
      dir.write_file("archived/" + changed_name(i), body("new", i));
    for (int i = 0; i < kAdded; ++i) dir.write_file("archived/" + added_name(i), body("added", i));
    const CommandOutput tar = run_program(
        {"tar", "--sort=name", "-czf", archive().string(), "-C", source.string(), "src", "added"});
    ASSERT_TRUE(tar.status.ok()) << tar.err;
  }

  fs::path archive() const { return dir.path() / "import.tar.gz"; }
  fs::path journal(const fs::path& ws) const { return ws / ".ostrel" / "import.journal"; }

  // A workspace holding the old version of the archive's files and one it does not name.
  fs::path old_workspace(const std::string& name) const {
    const fs::path ws = dir.path() / name;
    for (int i = 0; i < kChanged; ++i) dir.write_file(name + "/" + changed_name(i), body("old", i));
    dir.write_file(name + "/notes.txt", "the user's notes");
    return ws;
  }

  // The engine's options in `ws`: with `no_swaps`, renameat2 refuses to swap two names in it, as
  // on a file system that cannot (a shim preloaded; the sanitizer's runtime told not to mind).
  static EngineOptions engine_in(const fs::path& ws, bool no_swaps = false,
                                 std::vector<std::string> extra = {"--remote"}) {
    EngineOptions options = EngineProcess::in_workspace(ws, std::move(extra));
    if (no_swaps) {
      options.env["LD_PRELOAD"] =
          (fs::path(ZV_ENGINE_BINARY).parent_path() / "libzv_no_name_swaps.so").string();
      const char* asan = std::getenv("ASAN_OPTIONS");
      options.env["ASAN_OPTIONS"] =
          std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    }
    return options;
  }

  // A start that ends at once (stdin empty); whether it exited well.
  static bool run_engine_once(EngineOptions options) {
    options.stdin_file = "/dev/null";
    EngineProcess engine(std::move(options));
    return engine.wait_exit().ok();
  }

  // Starts an import in `ws` and, once its journal holds `kill_at` bytes (0: never), kills the
  // engine. Answers the largest journal seen.
  std::uintmax_t import_until(const fs::path& ws, std::uintmax_t kill_at, bool no_swaps = false) {
    return import_until(engine_in(ws, no_swaps), journal(ws), kill_at);
  }
  std::uintmax_t import_until(EngineOptions options, const fs::path& journal_path,
                              std::uintmax_t kill_at) {
    EngineProcess engine(std::move(options));
    engine.send(Json({{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "importSnapshotArchive"},
                      {"params", {{"archive_path", archive().string()}, {"thread_id", "t"}}}})
                    .dump());
    std::uintmax_t largest = 0;
    bool seen = false;
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < limit) {
      const std::uintmax_t size = journal_bytes(journal_path);
      if (size > 0 || fs::exists(journal_path)) seen = true;
      largest = std::max(largest, size);
      if (kill_at > 0 && size >= kill_at) {
        ::kill(engine.pid(), SIGKILL);
        break;
      }
      if (seen && !fs::exists(journal_path)) break;  // the import ended
    }
    if (kill_at == 0) {
      const auto answer = engine.read_line();
      EXPECT_TRUE(answer && answer->find("\"result\"") != std::string::npos)
          << answer.value_or("no answer") << engine.stderr_text();
      engine.close_stdin();
      EXPECT_TRUE(engine.wait_exit().ok());
    } else {
      const ExitStatus status = engine.wait_exit();
      EXPECT_TRUE(!status.exited && status.code == SIGKILL) << kill_at;
    }
    return largest;
  }

  TempDir dir;
};

}  // namespace killed_import
}  // namespace zv::e2e
