// A record's field list also gives its row form: column i of a SELECT fills field i, and field i
// binds to parameter i of an INSERT. Per member type:
//   std::string / std::optional<std::string>   text / text or NULL (bound in place)
//   UtcTime                                    database time text; unreadable fails the row
//   std::optional<UtcTime>                     NULL or unreadable text reads as absent
//   std::optional<Json>                        metadata: compact JSON text or NULL; text that
//                                              does not parse reads as absent
//   bool, std::uint32_t                        INTEGER
//   word enumerations (EnumInfo<E>)            the word; a stored word matching none reads as
//                                              the first value (unlike the strict JSON reader)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "storage/db.hpp"
#include "util/time.hpp"

namespace zv {

template <class M>
struct DbColumn;

template <>
struct DbColumn<std::string> {
  static Result<std::string> read(const db::Row& row, int col) { return row.text(col); }
  static db::StableText param(const std::string& v) { return {v}; }
};

template <>
struct DbColumn<std::optional<std::string>> {
  static Result<std::optional<std::string>> read(const db::Row& row, int col) {
    return row.optional_text(col);
  }
  static std::optional<db::StableText> param(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    return db::StableText{*v};
  }
};

template <>
struct DbColumn<UtcTime> {
  static Result<UtcTime> read(const db::Row& row, int col) { return row.time(col); }
  static const UtcTime& param(const UtcTime& v) { return v; }
};

template <>
struct DbColumn<std::optional<UtcTime>> {
  static Result<std::optional<UtcTime>> read(const db::Row& row, int col) {
    // A value that is neither text nor NULL still fails the row.
    return row.optional_text_time(col);
  }
  static const std::optional<UtcTime>& param(const std::optional<UtcTime>& v) { return v; }
};

template <>
struct DbColumn<std::optional<Json>> {
  static Result<std::optional<Json>> read(const db::Row& row, int col) { return row.metadata(col); }
  static db::MetadataParam param(const std::optional<Json>& v) { return db::metadata_param(v); }
};

template <>
struct DbColumn<bool> {
  static Result<bool> read(const db::Row& row, int col) { return row.boolean(col); }
  static bool param(bool v) { return v; }
};

template <>
struct DbColumn<std::uint32_t> {
  static Result<std::uint32_t> read(const db::Row& row, int col) {
    return row.integer<std::uint32_t>(col);
  }
  static std::uint32_t param(std::uint32_t v) { return v; }
};

template <record_detail::WordEnum E>
struct DbColumn<E> {
  static Result<E> read(const db::Row& row, int col) {
    return row.word<E>(col, EnumInfo<E>::words);
  }
  static std::string_view param(E v) { return db::enum_to_word(v, EnumInfo<E>::words); }
};

namespace record_row_detail {

// Fills each field from its column with `Column<M>::read`.
template <class T, template <class> class Column>
Result<T> map_row_with(const db::Row& row) {
  T out{};
  std::optional<ZevirodevError> failure;
  record_detail::any_field<T>([&](auto index) {
    constexpr std::size_t I = decltype(index)::value;
    constexpr auto& f = record_detail::field_at<T, I>();
    auto value = Column<record_detail::field_type<T, I>>::read(row, static_cast<int>(I));
    if (!value) {
      failure = std::move(value).error();
      return true;
    }
    out.*(f.member) = std::move(*value);
    return false;
  });
  if (failure) return fail(std::move(*failure));
  return out;
}

// As DbColumn, except that a required time that does not read is the time of reading.
template <class M>
struct TimeOrNowColumn : DbColumn<M> {};
template <>
struct TimeOrNowColumn<UtcTime> {
  static Result<UtcTime> read(const db::Row& row, int col) { return row.time_or_now(col); }
};

}  // namespace record_row_detail

// The row mapper of a record whose SELECT lists its columns in field order.
template <class T>
Result<T> map_record_row(const db::Row& row) {
  return record_row_detail::map_row_with<T, DbColumn>(row);
}

// The same for rows that other writers may have left: a required time that does not read becomes
// the time of reading instead of failing the row (a NULL or non-text value still fails it).
template <class T>
Result<T> map_record_row_time_or_now(const db::Row& row) {
  return record_row_detail::map_row_with<T, record_row_detail::TimeOrNowColumn>(row);
}

// Runs a prepared INSERT whose parameters are the record's fields in order; the statement can
// be run again for the next record. Texts are bound in place: the record is read while it runs.
template <class T>
Result<void> insert_record(db::Statement& insert, const T& record) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return db::execute(insert, DbColumn<record_detail::field_type<T, I>>::param(
                                   record.*(record_detail::field_at<T, I>().member))...);
  }
  (std::make_index_sequence<record_detail::field_count<T>>{});
}

// Prepares such an INSERT and runs it once.
template <class T>
Result<void> insert_record(db::Connection conn, std::string_view sql, const T& record) {
  db::Statement insert = ZV_TRY(db::Statement::prepare(conn, sql));
  return insert_record(insert, record);
}

}  // namespace zv
