// A fresh zevirodev.db opened through AsyncDb (foreign keys on), for the repository tests; rows
// that no repository would write are seeded through an outside connection.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/sqlite.hpp"
#include "storage/storage_support.hpp"

namespace zv::testing {

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::create_shared_db(dir_.db_path(), /*remote=*/false);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_ = std::move(*opened);
  }

  // Runs `op` on the database thread; the test fails if the call itself fails.
  template <class F>
  auto on_db(F op) {
    auto r = db_->call(std::move(op));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return std::move(*r);
  }

  void seed(const std::string& sql) { ASSERT_EQ(exec_outside(dir_.db_path(), sql), "") << sql; }
  std::vector<std::string> rows(const std::string& sql) { return inspect(dir_.db_path(), sql); }

  // The kind of a repository failure, or "ok".
  template <class T>
  static std::string outcome(const Result<T>& r) {
    return r ? "ok" : ZevirodevError::kind_name(r.error().kind());
  }

  // An objective "o1", a thread "t1" on it and an agent run "r1" on the thread.
  void seed_narrative() {
    seed(
        "INSERT INTO objectives (id, description, status, created_at, updated_at) VALUES "
        "('o1', 'goal', 'active', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
        "INSERT INTO threads (id, objective_id, name, status, created_at, updated_at) VALUES "
        "('t1', 'o1', 'main', 'active', '2024-01-01T00:00:00+00:00', "
        "'2024-01-01T00:00:00+00:00');"
        "INSERT INTO agent_runs (id, thread_id, agent_name, status, started_at) VALUES "
        "('r1', 't1', 'agent', 'active', '2024-01-01T00:00:00+00:00');");
  }

  TempDir dir_;
  std::shared_ptr<AsyncDb> db_;
};

}  // namespace zv::testing
