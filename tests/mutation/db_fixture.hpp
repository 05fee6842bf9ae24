// A real database file in a fresh directory, with one agent run ("run-1") stored for the
// foreign keys of windows and snapshots.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/db.hpp"
#include "storage/sqlite.hpp"

namespace zv::testing_db {

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override { open(false); }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  void open(bool remote) {
    db_.reset();
    if (dir_.empty()) {
      char tmpl[] = "/tmp/zv-mutation-db-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
    }
    auto db = sqlite::create_shared_db(dir_ / "zevirodev.db", remote);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    db_ = *db;
    exec(
        "INSERT OR IGNORE INTO objectives (id, description, created_at, updated_at) VALUES "
        "('o', 'd', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
        "INSERT OR IGNORE INTO threads (id, objective_id, name, created_at, updated_at) VALUES "
        "('t', 'o', 'n', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
        "INSERT OR IGNORE INTO agent_runs (id, thread_id, agent_name, started_at) VALUES "
        "('run-1', 't', 'a', '2024-01-01T00:00:00+00:00');");
  }

  void exec(const std::string& sql) {
    auto r = db_->call([sql](db::Connection& c) { return c.exec_batch(sql.c_str()); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // The first column of the first row as text ("NULL" for NULL, "" for no row).
  std::string scalar(const std::string& sql) {
    auto r = db_->call([sql](sqlite3* c) {
      sqlite3_stmt* stmt = nullptr;
      std::string out;
      if (sqlite3_prepare_v2(c, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        out = text ? std::string(reinterpret_cast<const char*>(text),
                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)))
                   : "NULL";
      }
      sqlite3_finalize(stmt);
      return out;
    });
    return r.value_or("<db error>");
  }

  std::filesystem::path dir_;
  std::shared_ptr<AsyncDb> db_;
};

}  // namespace zv::testing_db
