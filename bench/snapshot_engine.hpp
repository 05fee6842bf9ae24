// One engine's snapshot domain for benchmarks, over `root`/ws with its data in ws/.ostrel, in the
// environment "env-bench".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "domains/snapshot_domain.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "storage/sqlite.hpp"
#include "trace/trace_recorder.hpp"

namespace zv::bench {

// Builds a usable snapshot domain on disk in its constructor: the work tree folder comes first,
// then the shadow repository, then the database, and last the domain, which shares ownership of
// the repository and the database with this struct. `snapshot` then records the current state of
// `ws` and returns the new id. Whoever passes `root` keeps it, since nothing here deletes the
// folder.
struct SnapshotEngine {
  static constexpr const char* kEnvironment = "env-bench";

  SnapshotEngine(const std::filesystem::path& root, bool remote)
      : ws(root / "ws"), data(ws / ".ostrel") {
    std::filesystem::create_directories(ws);
    auto repo = ShadowRepository::init(data / "shadow");
    db = *sqlite::create_shared_db(db_file(), remote);
    shadow = std::make_shared<ShadowRepository>(*repo);
    domain = std::make_shared<SnapshotDomain>(
        std::make_shared<SnapshotManager>(*repo, ws, data), shadow, db, ws, kEnvironment,
        std::make_shared<TraceRecorder>(db, kEnvironment), data / "archives",
        "ostrel-narrative@localhost",
        std::make_shared<const DataDirectory>(
            open_data_directory(data, DataDirOrigin::Named).value()));
  }
  std::filesystem::path db_file() const { return data / "zevirodev.db"; }
  std::string snapshot() {
    return domain->create_snapshot("r1", std::string("t1"), std::nullopt, std::nullopt)
        ->snapshot_id;
  }

  // Declaration order matters: `data` is computed from `ws`, so `ws` must be initialised before
  // it.
  std::filesystem::path ws, data;
  std::shared_ptr<AsyncDb> db;
  std::shared_ptr<ShadowRepository> shadow;
  std::shared_ptr<SnapshotDomain> domain;
};

}  // namespace zv::bench
