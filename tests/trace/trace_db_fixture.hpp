// A real database file in a fresh directory with one objective ("o") and thread ("t") for the
// foreign keys of execution traces (or the rows a test seeds instead); the environment row is left
// to each test. Row readers for checking what the methods wrote.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_db_fixture.hpp"

namespace zv::testing_trace {

class TraceDbFixture : public testing_support::TempDbFixture {
 protected:
  TraceDbFixture()
      : TraceDbFixture("/tmp/zv-trace-db-XXXXXX", testing_support::kObjectiveAndThreadSql) {}
  TraceDbFixture(std::string dir_template, std::string seed_sql)
      : TempDbFixture(std::move(dir_template), std::move(seed_sql)) {}

  void add_environment(const std::string& id) {
    exec("INSERT INTO environments (id, name, created_at, updated_at) VALUES ('" + id + "', '" +
         id + "', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  }

  // Every row of `sql` with its columns joined by '|', NULL written as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    auto r = db_->call([sql](sqlite3* c) {
      std::vector<std::string> out;
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(c, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        out.push_back("<prepare failed>");
        return out;
      }
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          if (i > 0) line += '|';
          const auto* text = sqlite3_column_text(stmt, i);
          line += text ? std::string(reinterpret_cast<const char*>(text),
                                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
                       : "NULL";
        }
        out.push_back(std::move(line));
      }
      sqlite3_finalize(stmt);
      return out;
    });
    return r.value_or(std::vector<std::string>{"<db error>"});
  }

  // The first column of the first row ("" when there is no row).
  std::string scalar(const std::string& sql) {
    auto all = rows(sql);
    if (all.empty()) return "";
    return all.front().substr(0, all.front().find('|'));
  }
};

}  // namespace zv::testing_trace
