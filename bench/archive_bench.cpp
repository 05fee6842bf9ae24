// Archive unpacking: a tar.gz of many files unpacked into an empty directory. The archive is
// streamed entry by entry, so peak RSS (KiB, a counter) should stay flat however large the
// archive is.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "shadow_git/gzip_stream.hpp"
#include "shadow_git/tar_export.hpp"
#include "shadow_git/tar_unpack.hpp"

namespace {

namespace fs = std::filesystem;

double peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss);
}

struct ArchiveBench {
  fs::path root;
  std::string error;

  // `files` files of `bytes` bytes each, 1000 to a directory.
  ArchiveBench(std::int64_t files, std::int64_t bytes) {
    std::string pattern = (fs::temp_directory_path() / "zv-archive-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    auto out = zv::GzipFileWriter::create(archive());
    if (!out) {
      error = out.error().display();
      return;
    }
    std::string content(static_cast<std::size_t>(bytes), 'x');
    for (std::int64_t i = 0; i < files && error.empty(); ++i) {
      // A different start for every file, so the compressor cannot fold them all together.
      const std::string tag = std::to_string(i);
      std::copy_n(tag.begin(), std::min(tag.size(), content.size()), content.begin());
      const std::string path = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
      auto wrote = (*out)->write(zv::tar_entry_headers(path, content.size()));
      if (wrote) wrote = (*out)->write(content);
      if (wrote) wrote = (*out)->write_zeros(zv::tar_padding_for(content.size()));
      if (!wrote) error = wrote.error().display();
    }
    if (error.empty()) {
      auto done = (*out)->write_zeros(1024);
      if (done) done = (*out)->finish();
      if (!done) error = done.error().display();
    }
  }
  ~ArchiveBench() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path archive() const { return root / "a.tar.gz"; }
  fs::path destination() const { return root / "out"; }
};

// (files, bytes per file)
void BM_UnpackArchive(benchmark::State& state) {
  ArchiveBench bench(state.range(0), state.range(1));
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(bench.destination(), ignored);
    state.ResumeTiming();
    auto unpacked = zv::unpack_tar_gz(bench.archive(), bench.destination(), {});
    if (!unpacked) {
      state.SkipWithError(unpacked.error().display().c_str());
      break;
    }
  }
  state.counters["peak_rss_kib"] = peak_rss_kib();
  state.counters["archive_mib"] =
      static_cast<double>(state.range(0) * state.range(1)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_UnpackArchive)
    ->Args({10'000, 1024})
    ->Args({100'000, 10 * 1024})  // about 1 GB unpacked
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
