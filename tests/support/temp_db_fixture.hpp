// A real database file in a fresh temporary directory, opened the way the engine opens it, with
// rows seeded after every (re)opening for the foreign keys a test's records need.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "storage/db.hpp"
#include "storage/sqlite.hpp"

namespace zv::testing_support {

// One objective ("o") and one thread ("t") in it.
inline constexpr const char* kObjectiveAndThreadSql =
    "INSERT OR IGNORE INTO objectives (id, description, created_at, updated_at) VALUES "
    "('o', 'd', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
    "INSERT OR IGNORE INTO threads (id, objective_id, name, created_at, updated_at) VALUES "
    "('t', 'o', 'n', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');";

class TempDbFixture : public ::testing::Test {
 protected:
  // `dir_template` is a mkdtemp pattern; `seed_sql` runs after each opening.
  TempDbFixture(std::string dir_template, std::string seed_sql)
      : dir_template_(std::move(dir_template)), seed_sql_(std::move(seed_sql)) {}

  void SetUp() override { open(false); }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // (Re)opens the database file, in the same directory on later calls.
  void open(bool remote) {
    db_.reset();
    if (dir_.empty()) {
      std::string tmpl = dir_template_;
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
    }
    auto db = sqlite::create_shared_db(dir_ / "zevirodev.db", remote);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    db_ = *db;
    exec(seed_sql_);
  }

  void exec(const std::string& sql) {
    auto r = db_->call([sql](db::Connection& c) { return c.exec_batch(sql.c_str()); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  std::filesystem::path dir_;
  std::shared_ptr<AsyncDb> db_;

 private:
  std::string dir_template_;
  std::string seed_sql_;
};

}  // namespace zv::testing_support
