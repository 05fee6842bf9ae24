// Archive unpacking: a tar.gz of many files unpacked into an empty directory. The archive is
// streamed entry by entry, so peak RSS (KiB, a counter) should stay flat however large the
// archive is. Then importSnapshotArchive through the snapshot domain (two walks of the whole
// workspace around the check and the unpack) beside `tar -xzf` and plain git, and the unified
// bundle export of a large snapshot. Last, archives of links made in a very deep folder,
// imported beside `tar -xzf` of the same file.
#include <benchmark/benchmark.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "domains/snapshot_domain.hpp"
#include "git_side_by_side.hpp"
#include "shadow_git/gzip_stream.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "shadow_git/tar_export.hpp"
#include "shadow_git/tar_unpack.hpp"
#include "storage/sqlite.hpp"
#include "trace/own_environment.hpp"
#include "trace/trace_recorder.hpp"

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

// A workspace of `files` files of `bytes` bytes (100 to a directory) and the snapshot domain
// over it, assembled as the engine assembles it.
struct DomainBench {
  fs::path root;
  std::shared_ptr<zv::AsyncDb> db;
  std::unique_ptr<zv::SnapshotDomain> domain;
  std::string error;

  // With `data_disk`, the data directory is a tmpfs of that many bytes (the benchmark runs as
  // root), so that what the engine writes there is bounded by a real disk.
  DomainBench(std::int64_t files, std::int64_t bytes, std::size_t data_disk = 0) {
    std::string pattern = (fs::temp_directory_path() / "zv-archive-domain-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    if (data_disk > 0) {
      fs::create_directories(data_dir());
      const std::string options = "size=" + std::to_string(data_disk) + ",mode=0700";
      if (::mount("tmpfs", data_dir().c_str(), "tmpfs", 0, options.c_str()) != 0) {
        error = "cannot mount a tmpfs as the data directory (not root?)";
        return;
      }
      mounted = true;
    }
    if (auto ready = set_up(files, bytes); !ready) error = ready.error().display();
  }
  ~DomainBench() {
    domain.reset();
    db.reset();
    if (mounted) ::umount2(data_dir().c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path data_dir() const { return root / "ws" / ".ostrel"; }
  // The space the data directory's file system has in use.
  std::uint64_t data_used() const {
    struct statvfs fs;
    if (::statvfs(data_dir().c_str(), &fs) != 0) return 0;
    return static_cast<std::uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
  }
  bool mounted = false;
  // The workspace's files, each made of bytes that do not compress (so a bundle is as large as
  // the files), all different for another `seed`.
  void write_files(std::int64_t files, std::int64_t bytes, unsigned seed) const {
    std::string content(static_cast<std::size_t>(bytes), 'x');
    for (std::int64_t i = 0; i < files; ++i) {
      for (auto& c : content) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
      const fs::path dir = root / "ws" / ("d" + std::to_string(i / 100));
      fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i))) << content;
    }
  }
  // An archive of the workspace's file names holding other bytes (as write_files gives them
  // for `seed`), written here rather than by the engine, so the repository holds none of them.
  zv::VoidResult archive_of_new_files(const fs::path& path, std::int64_t files, std::int64_t bytes,
                                      unsigned seed) const {
    auto out = ZV_TRY(zv::GzipFileWriter::create(path));
    std::string content(static_cast<std::size_t>(bytes), 'x');
    for (std::int64_t i = 0; i < files; ++i) {
      for (auto& c : content) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
      const std::string name = "d" + std::to_string(i / 100) + "/f" + std::to_string(i);
      ZV_TRY(out->write(zv::tar_entry_headers(name, content.size())));
      ZV_TRY(out->write(content));
      ZV_TRY(out->write_zeros(zv::tar_padding_for(content.size())));
    }
    ZV_TRY(out->write_zeros(1024));
    return out->finish();
  }
  zv::VoidResult set_up(std::int64_t files, std::int64_t bytes) {
    const fs::path ws = root / "ws";
    const fs::path data = data_dir();
    write_files(files, bytes, 1);
    fs::create_directories(data / "archives");
    db = ZV_TRY(zv::sqlite::create_shared_db(data / "zevirodev.db", /*remote=*/true));
    ZV_TRY(zv::register_own_environment(*db, "bench", /*remote=*/true));
    zv::ShadowRepository shadow = ZV_TRY(zv::ShadowRepository::init(data / "shadow"));
    auto checked = std::make_shared<const zv::DataDirectory>(
        ZV_TRY(zv::open_data_directory(data, zv::DataDirOrigin::Named)));
    domain = std::make_unique<zv::SnapshotDomain>(
        std::make_shared<zv::SnapshotManager>(shadow, ws, data),
        std::make_shared<zv::ShadowRepository>(shadow), db, ws, "bench",
        std::make_shared<zv::TraceRecorder>(db, "bench"), data / "archives", "bench@example.com",
        std::move(checked));
    return {};
  }
};

// (files, bytes per file, changed): the archive of a snapshot of the workspace imported (its
// safety snapshot, with the check that reads the whole archive beside it, the unpack and the
// snapshot after it), beside `tar -xzf` of the same archive over a copy of the same files and
// `git add -A && git write-tree` there (warm index), round by round. With `changed` 0 the archive
// is of the workspace's own files, which the unpack finds already in place; with 1 two archives
// whose every file differs are imported in turn, so every round replaces every file; with 2 every
// round imports an archive (made outside the engine) of bytes the repository has never held, so
// every file is replaced and every blob is a new object on both sides.
void BM_ImportSnapshotArchive(benchmark::State& state) {
  const bool changed = state.range(2) != 0;
  const bool new_objects = state.range(2) == 2;
  DomainBench bench(state.range(0), state.range(1));
  std::vector<std::string> archives;
  const auto archive_workspace = [&] {
    auto made = bench.domain->create_snapshot("run", std::string("t"), std::nullopt, std::nullopt);
    if (!made) bench.error = made.error().display();
    auto written = made ? bench.domain->create_snapshot_archive(made->snapshot_id)
                        : zv::Result<zv::CreateArchiveResult>(std::unexpected(made.error()));
    if (written) archives.push_back(written->archive_path);
    if (!written && bench.error.empty()) bench.error = written.error().display();
  };
  if (bench.error.empty()) archive_workspace();
  if (bench.error.empty() && changed && !new_objects) {
    bench.write_files(state.range(0), state.range(1), 2);
    archive_workspace();
  }
  // One archive per round after the one of the workspace's own files, which starts both sides.
  for (std::int64_t round = 0; new_objects && bench.error.empty() && round < state.max_iterations;
       ++round) {
    const fs::path path = bench.root / ("new-" + std::to_string(round) + ".tar.gz");
    if (auto made = bench.archive_of_new_files(path, state.range(0), state.range(1),
                                               static_cast<unsigned>(round + 3));
        !made) {
      bench.error = made.error().display();
    }
    archives.insert(archives.end() - 1, path.string());
  }
  const fs::path tar_ws = bench.root / "tar-ws";
  const auto extract = [&](const std::string& archive) {
    return zv::bench::shell("tar -xzf '" + archive + "' -C '" + tar_ws.string() + "' && echo ok") ==
           "ok";
  };
  std::optional<zv::bench::GitSide> git;
  if (bench.error.empty()) {
    fs::create_directories(tar_ws);
    git.emplace(bench.root / "git", tar_ws, bench.root / "home");
    // Both sides start from the files the workspace holds.
    if (!extract(archives.back()) || git->snapshot().empty()) {
      bench.error = "tar -xzf or git add failed";
    }
  }
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  zv::bench::Interleaved rounds("tar_git");
  std::size_t round = 0;
  for (auto _ : state) {
    const std::string& archive = archives[round++ % archives.size()];
    std::optional<zv::Result<zv::ImportArchiveResult>> imported;
    rounds.engine([&] {
      imported.emplace(
          bench.domain->import_snapshot_archive(archive, "t", std::nullopt, std::nullopt));
    });
    if (!*imported) {
      state.SkipWithError(imported->error().display().c_str());
      break;
    }
    std::string tree;
    rounds.anchor([&] {
      if (extract(archive)) tree = git->snapshot();
    });
    if (tree != (*imported)->tree_hash) {
      state.SkipWithError("tar and git did not give the engine's tree");
      break;
    }
    state.SetIterationTime(rounds.last_engine_seconds());
  }
  rounds.report(state);
  state.counters["peak_rss_kib"] = peak_rss_kib();
}
// 10,000 files of 1 KiB, engine_per_tar_git on a quiet 16-core machine: the workspace's own files
// 0.55-0.60 pinned to two cores (taskset -c 0,1), 0.41 free; every file changed 1.08-1.20 pinned,
// 0.91 free. Before files already in place were kept and a replaced one was swapped in, the
// first case replaced every file and gave 1.2-1.3 pinned. Every file new to the repository (2):
// 0.67-0.71 pinned (taskset -c 10,11 on a shared machine), 0.73-0.78 while each new object cost a
// scan of the pack folder; the other two cases, whose objects are all stored already, unchanged
// by that (0.70-0.75 and 1.2-1.36 there).
BENCHMARK(BM_ImportSnapshotArchive)
    ->Args({10'000, 1024, 0})
    ->Args({10'000, 1024, 1})
    ->Args({10'000, 1024, 2})
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Files of 4 GiB that are mostly a hole, imported with the data directory on a 256 MB tmpfs:
// (0) one that begins "NOT GZIP", refused; (1) an archive of 1 KB padded by the hole, imported.
// Each costs the time and disk of its data: `data_used_kib` is what the data directory's disk
// holds more after the import than before (the copy is gone with its descriptor by then, so
// `copy_peak_kib`, taken while the import runs, tells what the copy took at its largest).
void BM_ImportHugeSparseFile(benchmark::State& state) {
  const bool valid = state.range(0) != 0;
  DomainBench bench(2, 1024, 256ULL << 20);
  const fs::path file = bench.root / "huge.tar.gz";
  if (bench.error.empty()) {
    std::string start = "NOT GZIP";
    if (valid) {
      const std::string tar = zv::tar_entry_headers("notes.txt", 5) + "notes" +
                              std::string(zv::tar_padding_for(5) + 1024, '\0');
      const fs::path small = bench.root / "small.tar.gz";
      auto out = zv::GzipFileWriter::create(small);
      auto wrote = out ? (*out)->write(tar) : zv::VoidResult(std::unexpected(out.error()));
      if (wrote) wrote = (*out)->finish();
      if (!wrote) bench.error = wrote.error().display();
      std::ifstream in(small, std::ios::binary);
      start.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream(file, std::ios::binary) << start;
    fs::resize_file(file, start.size() + (4ULL << 30));
  }
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  std::uint64_t peak = 0;
  const std::uint64_t before = bench.data_used();
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread watch([&] {
      while (!done) {
        peak = std::max(peak, bench.data_used());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto imported = bench.domain->import_snapshot_archive(file, "t", std::nullopt, std::nullopt);
    done = true;
    watch.join();
    if (valid != imported.has_value()) {
      state.SkipWithError(imported ? "imported a file that is not gzip"
                                   : imported.error().display().c_str());
      break;
    }
  }
  state.counters["data_used_kib"] = static_cast<double>(bench.data_used() - before) / 1024.0;
  state.counters["copy_peak_kib"] = static_cast<double>(peak - std::min(peak, before)) / 1024.0;
  state.counters["file_gib"] = static_cast<double>(fs::file_size(file)) / (1ULL << 30);
}
BENCHMARK(BM_ImportHugeSparseFile)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// (files, bytes per file): about 500 MB of bundle by default.
void BM_ExportUnifiedBundle(benchmark::State& state) {
  DomainBench bench(state.range(0), state.range(1));
  std::string snapshot;
  if (bench.error.empty()) {
    auto made = bench.domain->create_snapshot("run", std::string("t"), std::nullopt, std::nullopt);
    if (made) snapshot = made->snapshot_id;
    if (!made) bench.error = made.error().display();
  }
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto exported = bench.domain->export_unified_bundle(snapshot, false, std::nullopt);
    if (!exported) {
      state.SkipWithError(exported.error().display().c_str());
      break;
    }
  }
  state.counters["peak_rss_kib"] = peak_rss_kib();
}
BENCHMARK(BM_ExportUnifiedBundle)
    ->Args({10, 1024 * 1024})
    ->Args({50, 10 * 1024 * 1024})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// (depth, links, climbs): `links` entries "d/d/.../d/upK -> ../../.../sub", the folder `depth`
// deep and each target `depth` ".." long, so every link climbs back to the top; without
// `climbs` the targets are "sub", dangling in the deep folder itself. Nothing else is in the
// archive: the folders come from the links' paths.
void BM_ImportDeepLinkArchiveVsTar(benchmark::State& state) {
  const auto depth = state.range(0);
  const auto links = state.range(1);
  const bool climbs = state.range(2) != 0;
  DomainBench bench(0, 0);
  const fs::path archive = bench.root / "deep-links.tar.gz";
  const fs::path tar_out = bench.root / "tar-out";
  if (bench.error.empty()) {
    // Made by tar itself from links on disk, named one by one so no folder entry is written.
    const fs::path source = bench.root / "links";
    std::string folder;
    std::string target;
    std::error_code ec;
    fs::path made = source;
    fs::create_directory(made, ec);
    for (std::int64_t i = 0; i < depth && !ec; ++i) {
      folder += "d/";
      if (climbs) target += "../";
      fs::create_directory(made /= "d", ec);  // one level at a time, however long the path
    }
    target += "sub";
    std::string names;
    for (std::int64_t k = 0; k < links && !ec; ++k) {
      const std::string path = folder + "up" + std::to_string(k);
      fs::create_symlink(target, source / path, ec);
      names += " '" + path + "'";
    }
    if (ec) bench.error = ec.message();
    if (bench.error.empty() &&
        zv::bench::shell("tar -czf '" + archive.string() + "' -C '" + source.string() +
                         "' --no-recursion" + names + " && echo ok") != "ok") {
      bench.error = "tar -czf failed";
    }
  }
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  zv::bench::Interleaved rounds("tar");
  for (auto _ : state) {
    std::error_code ignored;
    fs::remove_all(bench.root / "ws" / "d", ignored);
    fs::remove_all(tar_out, ignored);
    fs::create_directories(tar_out);
    std::optional<zv::Result<zv::ImportArchiveResult>> imported;
    rounds.engine([&] {
      imported.emplace(
          bench.domain->import_snapshot_archive(archive, "t", std::nullopt, std::nullopt));
    });
    if (!*imported) {
      state.SkipWithError(imported->error().display().c_str());
      break;
    }
    bool extracted = false;
    rounds.anchor([&] {
      extracted = zv::bench::shell("tar -xzf '" + archive.string() + "' -C '" + tar_out.string() +
                                   "' && echo ok") == "ok";
    });
    if (!extracted) {
      state.SkipWithError("tar -xzf failed");
      break;
    }
    state.SetIterationTime(rounds.last_engine_seconds());
  }
  rounds.report(state);
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(archive));
}
BENCHMARK(BM_ImportDeepLinkArchiveVsTar)
    ->Args({1300, 40, 1})
    ->Args({1300, 40, 0})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
