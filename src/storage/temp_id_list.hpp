// A list of ids held in a temporary table for one scope, so that one statement can join against
// all of them instead of one statement per id. The table is `temp.id_list (pos, id)`, pos
// counting from 0 in list order; statements read it as
//
//   SELECT s.id, ... FROM temp.id_list AS r CROSS JOIN snapshots AS s ON s.agent_run_id = r.id
//   ORDER BY r.pos, ...
//
// (CROSS JOIN keeps the list as the outer loop, so each id is looked up through the table's own
// index). One list exists at a time on a connection; it is dropped when it goes out of scope.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "storage/db.hpp"

namespace zv::db {

class TempIdList {
 public:
  static Result<TempIdList> fill(Connection conn, const std::vector<std::string>& ids);

  TempIdList(TempIdList&& other) noexcept
      : conn_(other.conn_), open_(std::exchange(other.open_, false)) {}
  TempIdList& operator=(TempIdList&&) = delete;
  TempIdList(const TempIdList&) = delete;
  ~TempIdList();

 private:
  explicit TempIdList(Connection conn) : conn_(conn) {}

  Connection conn_;
  bool open_ = true;
};

// Every row of `sql`, a statement over `temp.id_list`, that maps, with the list filled with
// `ids`; no statement runs for an empty list. As `query_list`, rows that do not map are left out.
template <class Mapper>
Result<std::vector<detail::mapped_t<Mapper>>> query_list_over_ids(
    Connection conn, std::string_view sql, Mapper&& mapper, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<detail::mapped_t<Mapper>>();
  const TempIdList list = ZV_TRY(TempIdList::fill(conn, ids));
  return query_list(conn, sql, mapper);
}

// The same, except that a row that does not map fails the whole call, as it fails `query_one`.
template <class Mapper>
Result<std::vector<detail::mapped_t<Mapper>>> query_all_over_ids(
    Connection conn, std::string_view sql, Mapper&& mapper, const std::vector<std::string>& ids) {
  using T = detail::mapped_t<Mapper>;
  if (ids.empty()) return std::vector<T>();
  const TempIdList list = ZV_TRY(TempIdList::fill(conn, ids));
  Statement stmt = ZV_TRY(Statement::prepare(conn, sql));
  std::vector<T> rows;
  while (ZV_TRY(stmt.step())) rows.push_back(ZV_TRY(mapper(stmt.row())));
  return rows;
}

}  // namespace zv::db
