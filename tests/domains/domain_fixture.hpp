// One engine's snapshot domain for domain tests, assembled as the engine assembles it: a
// workspace under `root` with the data directory inside it (".ostrel"), its shadow repository,
// its database (by default foreign keys off, as in a remote engine, so runs need no rows) and a
// recorder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "domains/snapshot_domain.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "storage/db.hpp"
#include "storage/sqlite.hpp"
#include "trace/trace_recorder.hpp"

namespace zv::testing {

struct DomainEngine {
  // `remote` as the engine's --remote: foreign keys off unless false.
  explicit DomainEngine(const std::filesystem::path& root, bool remote = true)
      : ws(root / "ws"), data(ws / ".ostrel") {
    std::filesystem::create_directories(ws);
    auto repo = ShadowRepository::init(data / "shadow");
    EXPECT_TRUE(repo) << repo.error().display();
    db = sqlite::create_shared_db(data / "zevirodev.db", remote).value();
    shadow = std::make_shared<ShadowRepository>(*repo);
    manager = std::make_shared<SnapshotManager>(*repo, ws, data);
    domain = std::make_shared<SnapshotDomain>(
        manager, shadow, db, ws, "env-1", std::make_shared<TraceRecorder>(db, "env-1"),
        data / "archives", "ostrel-narrative@localhost",
        std::make_shared<const DataDirectory>(
            open_data_directory(data, DataDirOrigin::Named).value()));
  }

  // A snapshot by run "r1" on `thread`; "" when it fails.
  std::string snapshot(const std::string& thread) {
    auto made = domain->create_snapshot("r1", thread, std::nullopt, std::nullopt);
    EXPECT_TRUE(made) << made.error().display();
    return made ? made->snapshot_id : std::string();
  }
  // The first value of a one-column query, as text ("<none>" for no row or NULL).
  std::string value(const std::string& sql) {
    auto got = db->call([sql](db::Connection& c) {
      return db::query_one(c, "SELECT CAST((" + sql + ") AS TEXT)",
                           [](const db::Row& r) { return r.text(0); });
    });
    return got && *got ? **got : "<none>";
  }

  std::filesystem::path ws, data;
  std::shared_ptr<AsyncDb> db;
  std::shared_ptr<ShadowRepository> shadow;
  std::shared_ptr<SnapshotManager> manager;
  std::shared_ptr<SnapshotDomain> domain;
};

}  // namespace zv::testing
