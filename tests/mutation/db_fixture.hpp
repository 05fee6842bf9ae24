// A real database file in a fresh directory, with one agent run ("run-1") stored for the
// foreign keys of windows and snapshots.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "support/temp_db_fixture.hpp"

namespace zv::testing_db {

class DbFixture : public testing_support::TempDbFixture {
 protected:
  DbFixture()
      : TempDbFixture("/tmp/zv-mutation-db-XXXXXX",
                      std::string(testing_support::kObjectiveAndThreadSql) +
                          "INSERT OR IGNORE INTO agent_runs (id, thread_id, agent_name, "
                          "started_at) VALUES ('run-1', 't', 'a', "
                          "'2024-01-01T00:00:00+00:00');") {}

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
};

}  // namespace zv::testing_db
