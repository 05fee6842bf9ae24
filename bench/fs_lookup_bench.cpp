// The looks of the file methods that take no slot: `fs_read` of a small file and `fs_exists`
// (which asks whether the path exists, then whether it is a folder), through FsOperations, set
// against what the kernel's whole-path calls cost for the same answer: stat() twice, and
// open() + fstat() + read() + close(). The looks walk the folders of a path past PATH_MAX one at
// a time from "/", so that what one file method makes there the others reach too, and hand a
// shorter path to the kernel whole; these lines show what the looks cost on ordinary paths,
// shallow and deep. Each round times 1,000 calls of each side, interleaved; the counters are the
// medians per call (µs) and engine / kernel. Built from an older tree, the same lines give that
// tree's figures for the same calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "git_side_by_side.hpp"

#include "fs/fs_operations.hpp"

namespace {

using namespace zv;
namespace fs = std::filesystem;

constexpr int kCallsPerRound = 1000;

// A workspace with one small file `depth` folders below it; removed at the end. Reads, existence
// checks and listings use none of the mutation services, so none is built.
struct LookupBench {
  fs::path root;
  std::string relative;  // the file, relative to the workspace
  std::unique_ptr<FsOperations> ops;

  explicit LookupBench(int depth) {
    std::string pattern = (fs::temp_directory_path() / "zv-lookup-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    fs::path dir = root / "ws";
    for (int i = 0; i < depth; ++i) {
      relative += "d" + std::to_string(i) + "/";
      dir /= "d" + std::to_string(i);
    }
    fs::create_directories(dir);
    relative += "small.txt";
    std::ofstream(root / "ws" / relative) << "a small file\n";
    ops = std::make_unique<FsOperations>(root / "ws", nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  ~LookupBench() {
    ops.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path absolute() const { return root / "ws" / relative; }
};

// The kernel's answer to fs_exists: stat() of the whole path, twice.
bool kernel_exists(const char* path) {
  struct stat st;
  const bool exists = ::stat(path, &st) == 0;
  const bool is_dir = ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
  return exists && !is_dir;
}

// The kernel's answer to fs_read of a small file: stat(), then open(), fstat(), read(), close().
std::size_t kernel_read(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return 0;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[65536];
  std::size_t total = 0;
  if (::fstat(fd, &st) == 0) {
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

template <class Engine, class Kernel>
void side_by_side(benchmark::State& state, Engine&& engine, Kernel&& kernel) {
  zv::bench::Interleaved rounds("kernel");
  bool ok = true;
  for (auto _ : state) {
    rounds.engine([&] {
      for (int i = 0; i < kCallsPerRound; ++i) ok = engine() && ok;
    });
    rounds.anchor([&] {
      for (int i = 0; i < kCallsPerRound; ++i) benchmark::DoNotOptimize(kernel());
    });
    state.SetIterationTime(rounds.last_engine_seconds());
  }
  if (!ok) state.SkipWithError("a call failed");
  // Per 1,000 calls in ms is per call in µs.
  rounds.report(state);
}

// (depth of the file below the workspace)
void BM_FsExistsVsStat(benchmark::State& state) {
  const LookupBench bench(static_cast<int>(state.range(0)));
  const std::string path = bench.absolute().string();
  side_by_side(
      state,
      [&] { return bench.ops->exists(bench.relative) && !bench.ops->is_dir(bench.relative); },
      [&] { return kernel_exists(path.c_str()); });
}
BENCHMARK(BM_FsExistsVsStat)->Arg(1)->Arg(10)->UseManualTime()->Iterations(21);

void BM_FsReadVsOpenRead(benchmark::State& state) {
  const LookupBench bench(static_cast<int>(state.range(0)));
  const std::string path = bench.absolute().string();
  side_by_side(
      state,
      [&] {
        auto bytes = bench.ops->read(bench.relative);
        return bytes.has_value() && bytes->size() == 13;
      },
      [&] { return kernel_read(path.c_str()); });
}
BENCHMARK(BM_FsReadVsOpenRead)->Arg(1)->Arg(10)->UseManualTime()->Iterations(21);

}  // namespace
