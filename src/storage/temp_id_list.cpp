#include "storage/temp_id_list.hpp"

#include "storage/savepoint.hpp"

namespace zv::db {

namespace {

constexpr const char* kCreate =
    "CREATE TEMP TABLE id_list (pos INTEGER PRIMARY KEY, id TEXT NOT NULL)";
constexpr std::string_view kInsert = "INSERT INTO temp.id_list (pos, id) VALUES (?1, ?2)";
constexpr const char* kDrop = "DROP TABLE temp.id_list";
constexpr std::string_view kSavepoint = "fill_id_list";

}  // namespace

Result<TempIdList> TempIdList::fill(Connection conn, const std::vector<std::string>& ids) {
  ZV_TRY(conn.exec_batch(kCreate));
  TempIdList list(conn);
  // One transaction for all the rows rather than one per row.
  Savepoint filling = ZV_TRY(Savepoint::open(conn, kSavepoint));
  Statement insert = ZV_TRY(Statement::prepare(conn, kInsert));
  std::int64_t pos = 0;
  for (const std::string& id : ids) ZV_TRY(execute(insert, pos++, id));
  ZV_TRY(filling.release());
  return list;
}

TempIdList::~TempIdList() {
  // Nobody to tell of a failure; a table left behind makes the next fill fail instead of
  // joining against stale ids.
  if (open_) (void)conn_.exec_batch(kDrop);
}

}  // namespace zv::db
