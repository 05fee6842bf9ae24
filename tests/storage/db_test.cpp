// The helper layer run on a plain connection: how rows are read, which failures are errors and
// which rows are left out.
#include "storage/db.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zv {
namespace {

using namespace std::string_literals;

// Holds the two columns the list and get tests select. The id shows which rows survived, and the
// time is the column that can fail to convert.
struct Item {
  std::string id;
  UtcTime created_at;
};

// Expects the id in column 0 and the time in column 1, so each query using it must select them in
// that order. If either fails to read, ZV_TRY returns that error for the whole row.
Result<Item> map_item(const db::Row& row) { return Item{ZV_TRY(row.text(0)), ZV_TRY(row.time(1))}; }

std::vector<std::string> ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// Fails the row whose argument is 2, as a disk or corruption failure would halfway through.
void fail_on_two(sqlite3_context* ctx, int, sqlite3_value** args) {
  // The error is raised while SQLite evaluates the query, so it reaches the helper as a failed
  // step and not as a value that does not convert.
  if (sqlite3_value_int64(args[0]) == 2) {
    sqlite3_result_error(ctx, "disk I/O error", -1);
  } else {
    sqlite3_result_int64(ctx, sqlite3_value_int64(args[0]));
  }
}

// Gives each test a fresh in-memory database with the same three rows. The fixture owns the raw
// handle, and the db::Connection objects made by conn() only refer to it, so they must not be used
// after TearDown.
class DbHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &raw_), SQLITE_OK);
    sqlite3_create_function(raw_, "fail_on_two", 1, SQLITE_UTF8, nullptr, fail_on_two, nullptr,
                            nullptr);
    // Row b has a time that can't be parsed, while a and c hold the same instant under different
    // offsets. Column v has no declared type, so SQLite stores whatever type it is given; with a
    // TEXT column the integer 5 would turn into text and the type checks would prove nothing.
    ASSERT_TRUE(
        conn().exec_batch("CREATE TABLE items (id TEXT PRIMARY KEY, n INTEGER, created_at TEXT, v);"
                          "INSERT INTO items VALUES ('a', 1, '2024-05-01T10:00:00+00:00', NULL);"
                          "INSERT INTO items VALUES ('b', 2, 'x', NULL);"
                          "INSERT INTO items VALUES ('c', 3, '2024-05-01T12:00:00+02:00', NULL);"));
  }
  void TearDown() override { sqlite3_close(raw_); }

  db::Connection conn() { return db::Connection(*raw_); }

  // Stores `sql_value` in column v of a scratch row and reads it back with `reader`.
  template <class Reader>
  auto read_value(const std::string& sql_value, Reader reader) {
    // The value is spliced in as SQL source, not bound, so cases can use literals and expressions
    // such as x'00' or CAST. Text therefore needs its own quotes. The old row is deleted first
    // because id is the primary key and several cases run in one test.
    EXPECT_TRUE(conn().exec_batch(("DELETE FROM items WHERE id = 'v';"
                                   "INSERT INTO items (id, v) VALUES ('v', " +
                                   sql_value + ");")
                                      .c_str()));
    // The result has two layers, an error or an optional row, which is why callers dereference
    // twice. A reader that itself returns an optional adds a third.
    return db::query_one(conn(), "SELECT v FROM items WHERE id = 'v'", reader);
  }

  sqlite3* raw_ = nullptr;
};

// The same bad row b is treated in two ways: a list drops it and returns a and c, while a get for
// it fails with a conversion error. A get that finds no row is a success with an empty optional,
// so callers can tell missing from unreadable.
TEST_F(DbHelpers, ListsLeaveOutRowsThatDoNotMapAndGetsFailOnThem) {
  auto all = db::query_list(conn(), "SELECT id, created_at FROM items ORDER BY n", map_item);
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"a", "c"}));
  // 12:00 at +02:00 and 10:00 at +00:00 are the same moment, so the times of c and a compare
  // equal.
  EXPECT_EQ((*all)[1].created_at, (*all)[0].created_at);  // +02:00 converted to UTC

  auto bad = db::query_one(conn(), "SELECT id, created_at FROM items WHERE id = ?", map_item, "b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ZevirodevError::Kind::Sqlite);
  EXPECT_EQ(bad.error().sqlite().form, SqliteError::Form::Conversion);

  auto none = db::query_one(conn(), "SELECT id, created_at FROM items WHERE id = ?", map_item, "z");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto empty = db::query_list(conn(), "SELECT id, created_at FROM items WHERE n > ?", map_item, 9);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The mapper never reads the third column, so the failure can only come from running the query.
// Treating it like a row that does not map would return a short list that looks complete.
TEST_F(DbHelpers, StepFailureFailsTheListInsteadOfShorteningIt) {
  auto list = db::query_list(conn(), "SELECT id, created_at, fail_on_two(n) FROM items ORDER BY n",
                             map_item);
  ASSERT_FALSE(list) << "got " << list->size() << " rows";
  EXPECT_EQ(list.error().kind(), ZevirodevError::Kind::Sqlite);
  EXPECT_EQ(list.error().display(), "SQLite error: disk I/O error");
}

// Covers a constraint, a syntax error and two misuses of execute: a statement that returns rows,
// and one value bound where two are needed. The last two texts come from the helper layer, as
// SQLite would otherwise run such statements.
TEST_F(DbHelpers, FailuresCarrySqlitesOwnMessage) {
  struct Case {
    Result<void> result;
    const char* display;
  };
  const Case cases[] = {
      {db::execute(conn(), "INSERT INTO items (id) VALUES (?)", "a"),
       "SQLite error: UNIQUE constraint failed: items.id"},
      {db::execute(conn(), "SELEC 1"), "SQLite error: near \"SELEC\": syntax error"},
      {db::execute(conn(), "SELECT id FROM items"),
       "SQLite error: Execute returned results - did you mean to call query?"},
      {db::execute(conn(), "UPDATE items SET n = ? WHERE id = ?", 1),
       "SQLite error: Wrong number of parameters passed to query. Got 1, needed 2"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.display;
    EXPECT_EQ(c.result.error().display(), c.display);
  }
}

// An update that matches no row is still a success, so a caller can't learn from execute whether
// the id exists.
TEST_F(DbHelpers, WritesIgnoreTheChangedRowCount) {
  EXPECT_TRUE(db::execute(conn(), "UPDATE items SET n = 5 WHERE id = ?", "nobody"));
}

TEST_F(DbHelpers, ParametersBindByType) {
  const std::optional<Json> meta = Json{{"k", "v"}};
  const std::optional<Json> no_meta;
  // Half a second is written back with three digits, as .500, in the row read below.
  const UtcTime t = *parse_db_time("2024-05-01T10:00:00.5+00:00");
  // The s suffix makes a std::string of length 3. A plain literal would be cut at the zero byte,
  // and the size check below shows that both binding and reading keep the full length.
  ASSERT_TRUE(db::execute(conn(), "INSERT INTO items (id, n, created_at, v) VALUES (?, ?, ?, ?)",
                          "a\0b"s, true, t, db::metadata_param(meta)));
  // Empty optionals of each type must bind as NULL, not as zero or empty text.
  ASSERT_TRUE(db::execute(conn(), "INSERT INTO items (id, n, created_at, v) VALUES (?, ?, ?, ?)",
                          "e", std::optional<std::int64_t>(), std::optional<UtcTime>(),
                          db::metadata_param(no_meta)));

  auto row = db::query_one(
      conn(),
      "SELECT id, n, created_at, v, typeof(n), typeof(created_at), typeof(v) FROM items "
      "WHERE id = ?",
      [](const db::Row& r) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{ZV_TRY(r.text(0)), std::to_string(ZV_TRY(r.int64(1))),
                                        ZV_TRY(r.text(2)), ZV_TRY(r.text(3))};
      },
      "a\0b"s);
  ASSERT_TRUE(row) << row.error().display();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((**row)[0].size(), 3u);
  EXPECT_EQ((**row)[1], "1");
  EXPECT_EQ((**row)[2], "2024-05-01T10:00:00.500+00:00");
  EXPECT_EQ((**row)[3], "{\"k\":\"v\"}");

  // Joins the type names, not the values, because joining a NULL with || would give NULL and say
  // nothing about the single columns.
  auto nulls = db::query_one(
      conn(), "SELECT typeof(n) || typeof(created_at) || typeof(v) FROM items WHERE id = 'e'",
      [](const db::Row& r) { return r.text(0); });
  ASSERT_TRUE(nulls);
  EXPECT_EQ(**nulls, "nullnullnull");
}

// Empty text is a real value and is not treated as absent. NULL fails the required reader but not
// the optional one, and a BLOB, an integer or invalid UTF-8 fails both, without any conversion to
// text.
TEST_F(DbHelpers, TextReadersAcceptOnlyTextOrNull) {
  struct Case {
    const char* stored;
    std::optional<std::string> required;  // nullopt: conversion failure
    bool optional_ok;
  };
  const Case cases[] = {
      {"'ok'", "ok", true},
      {"''", "", true},
      {"NULL", std::nullopt, true},
      {"x'6f6b'", std::nullopt, false},              // a BLOB
      {"5", std::nullopt, false},                    // an INTEGER (no affinity on v)
      {"CAST(x'ff' AS TEXT)", std::nullopt, false},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto required = read_value(c.stored, [](const db::Row& r) { return r.text(0); });
    ASSERT_TRUE(required || required.error().kind() == ZevirodevError::Kind::Sqlite);
    if (c.required) {
      ASSERT_TRUE(required) << c.stored;
      EXPECT_EQ(**required, *c.required);
    } else {
      EXPECT_FALSE(required) << c.stored;
    }
    auto optional = read_value(c.stored, [](const db::Row& r) { return r.optional_text(0); });
    // This tests the outer Result, so for NULL it means that the read succeeded, not that there
    // was text.
    EXPECT_EQ(optional.has_value(), c.optional_ok) << c.stored;
  }
}

TEST_F(DbHelpers, StoredValuesThatDoNotReadBecomeAbsentOrTheFirstWord) {
  enum class Status { Active, Completed, Failed };
  // A word's position selects the enumerator, so this order must match Status. Matching is exact:
  // 'Failed' with a capital is unknown and reads as the first entry, Active.
  constexpr std::array<std::string_view, 3> kWords = {"active", "completed", "failed"};
  struct WordCase {
    const char* stored;
    Status expected;
  };
  for (const auto& c :
       {WordCase{"'completed'", Status::Completed}, WordCase{"'failed'", Status::Failed},
        WordCase{"'Failed'", Status::Active}, WordCase{"'bogus'", Status::Active}}) {
    auto w = read_value(c.stored, [&](const db::Row& r) { return r.word<Status>(0, kWords); });
    ASSERT_TRUE(w) << c.stored;
    EXPECT_EQ(**w, c.expected) << c.stored;
  }

  struct MetaCase {
    const char* stored;
    std::optional<Json> expected;
  };
  // Any JSON value counts as metadata, so a bare 7 is kept. Text that does not parse or is not
  // UTF-8 reads as absent, the same as NULL, and the read itself does not fail.
  for (const auto& c : {MetaCase{"'{\"a\":[1,2]}'", Json{{"a", {1, 2}}}}, MetaCase{"'7'", Json(7)},
                        MetaCase{"NULL", std::nullopt}, MetaCase{"'{not json'", std::nullopt},
                        MetaCase{"CAST(x'22ff22' AS TEXT)", std::nullopt}}) {
    auto m = read_value(c.stored, [](const db::Row& r) { return r.metadata(0); });
    ASSERT_TRUE(m) << c.stored;
    EXPECT_EQ(**m, c.expected) << c.stored;
  }

  // A time without a zone and even a BLOB read as absent here, whereas the required time reader
  // fails on a time it can't parse.
  for (const char* stored : {"NULL", "'x'", "'2024-01-01 10:00:00'", "x'00'"}) {
    auto t = read_value(stored, [](const db::Row& r) -> Result<std::optional<UtcTime>> {
      return r.optional_time(0);
    });
    ASSERT_TRUE(t) << stored;
    EXPECT_FALSE(t->value().has_value()) << stored;
  }
}

// Values outside the target type are refused and never wrapped: 4294967295 is the largest 32 bit
// value, 4294967296 would wrap to 0, and -1 would wrap to 4294967295. Text such as '3' is not
// converted, and NULL is not read as zero.
TEST_F(DbHelpers, IntegerReadersCheckTheirRange) {
  struct Case {
    const char* stored;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {{"0", 0u},
                        {"4294967295", 4294967295u},
                        {"4294967296", std::nullopt},
                        {"-1", std::nullopt},
                        {"'3'", std::nullopt},
                        {"NULL", std::nullopt}};
  for (const auto& c : cases) {
    auto v = read_value(c.stored, [](const db::Row& r) { return r.integer<std::uint32_t>(0); });
    if (c.expected) {
      ASSERT_TRUE(v) << c.stored;
      EXPECT_EQ(**v, *c.expected);
    } else {
      EXPECT_FALSE(v) << c.stored;
    }
  }
}

}  // namespace
}  // namespace zv
