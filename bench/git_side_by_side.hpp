// The plain-git side of side-by-side benchmarks: a separate git directory over the same work tree
// (file modes ignored, so git's tree ids equal the engine's), and a recorder of interleaved
// timings that reports medians and their ratio as counters.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zv::bench {

// Runs a shell command line and returns its standard output without the trailing newline, or
// "" when it fails.
inline std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (::pclose(pipe) != 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class GitSide {
 public:
  // `git_dir` is created; `home` is an empty folder for HOME, so no start-up file is read.
  GitSide(std::filesystem::path git_dir, std::filesystem::path work_tree,
          const std::filesystem::path& home)
      : git_dir_(std::move(git_dir)), work_tree_(std::move(work_tree)) {
    std::filesystem::create_directories(home);
    const std::string env =
        "HOME='" + home.string() + "' GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null ";
    prefix_ = env + "git --git-dir='" + git_dir_.string() + "' --work-tree='" +
              work_tree_.string() + "' ";
    shell(env + "git init -q --bare '" + git_dir_.string() + "' && " + prefix_ +
          "config core.fileMode false");
  }

  // `add -A && write-tree`: the tree id, or "" on failure.
  std::string snapshot() const { return shell(prefix_ + "add -A && " + prefix_ + "write-tree"); }
  // `read-tree -m -u <tree>`: makes the work tree match the tree through the index.
  bool read_tree(const std::string& tree) const {
    return shell(prefix_ + "read-tree -m -u " + tree + " && echo ok") == "ok";
  }
  // Any other git command line on this git directory: its output, or "" on failure.
  std::string run(const std::string& arguments) const { return shell(prefix_ + arguments); }

 private:
  std::filesystem::path git_dir_;
  std::filesystem::path work_tree_;
  std::string prefix_;
};

// `git diff --no-index` of two files, its output thrown away (it exits 1 when they differ), with
// `home` as HOME and no configuration read. Returns nothing: only its time is of interest.
inline void git_diff_no_index(const std::filesystem::path& old_file,
                              const std::filesystem::path& new_file,
                              const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  shell("HOME='" + home.string() +
        "' GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git diff --no-index --no-color '" +
        old_file.string() + "' '" + new_file.string() + "' >/dev/null; true");
}

// Times the two sides of each round and reports the medians (ms) and engine / anchor, the anchor
// being git unless named otherwise (the counters carry its name).
class Interleaved {
 public:
  explicit Interleaved(std::string anchor = "git") : anchor_(std::move(anchor)) {}

  template <class F>
  void engine(F&& f) {
    engine_.push_back(time(std::forward<F>(f)));
  }
  template <class F>
  void anchor(F&& f) {
    git_.push_back(time(std::forward<F>(f)));
  }
  template <class F>
  void git(F&& f) {
    anchor(std::forward<F>(f));
  }
  void report(benchmark::State& state) {
    const double e = median(engine_);
    const double g = median(git_);
    state.counters["engine_ms"] = e;
    state.counters[anchor_ + "_ms"] = g;
    state.counters["engine_per_" + anchor_] = g > 0 ? e / g : 0;
  }
  double last_engine_seconds() const { return engine_.empty() ? 0 : engine_.back() / 1000; }

 private:
  template <class F>
  static double time(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    std::forward<F>(f)();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::string anchor_;
  std::vector<double> engine_;
  std::vector<double> git_;
};

}  // namespace zv::bench
