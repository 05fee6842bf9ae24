// One field list per record drives its JSON forms. A record is a plain struct with public
// members; its description names the members in declaration order:
//
//   template <> struct RecordInfo<Objective> {
//     static constexpr std::string_view name = "Objective";
//     static constexpr auto fields = std::tuple{
//         field<&Objective::id>("id"), field<&Objective::description>("description"), ...};
//   };
//
// From that list come:
//   read_record<T>(value)       reads T from a JSON value (request params, a `context` member);
//   take_text_field<T, &T::x>(value)  moves a string field's text out of a value before
//                               read_record reads the rest (a large text, not copied);
//   read_record_text<T>(text)   reads T from JSON text, failures stamped with line and column; a
//                               key given twice in a record (known or not) fails with
//                               "duplicate field `x`", while inside a Json member's value (a
//                               generic value, metadata say) the last one wins;
//   record_to_json<T>(t)        a Json object (members in byte order of their names: results);
//   record_to_ordered_json<T>(t) an OrderedJson object in declaration order (records written
//                               whole); every field is written, an absent optional as null.
//
// Reading from an object visits the members in the order they come, so for a Json value in byte
// order of the keys; the first listed member of the wrong type fails at once, unknown members
// are skipped, and then the first missing required field (declaration order) fails with
// "missing field `x`". Reading from an array takes the fields by position; every field must be
// there unless it was marked `.optional_in_array()` (then the array may end before it).
//
// Member types: std::string, bool, the fixed-width integers, double, Json, std::optional<X>,
// std::vector<X>, std::map<std::string, X>, other records, word enumerations (EnumInfo<E>) and
// any type with a JsonCodec<T>.
//   - std::optional<X>: missing or null reads as absent.
//   - Json: any value nested at most json_text::kFreeValueDepth levels (a free value: deeper
//     fails with "recursion limit exceeded"); missing reads as null unless the field is marked
//     `.required()`.
//   - Every other type is required in the object form, unless the field is marked
//     `.defaulted()`: then it may be left out of either form and takes its empty value.
//
// Word enumerations: `template <> struct EnumInfo<E> { static constexpr
// std::array<std::string_view, N> words = {...}; };` lists the words of the values 0..N-1 in order.
// A value is read from its word or from a one-key object {"word": null}.
//
// Custom types (the store's UtcTime, say):
//   template <> struct JsonCodec<UtcTime> {
//     static std::expected<UtcTime, std::string> read(const Json& value);  // failure message
//     static Json write(const UtcTime& value);
//   };
// `read` builds its own type failure, e.g. invalid_type_found(value, "a string") from
// json/messages.hpp. Read from text, a failure is stamped after a scalar, or before the `[`/`{`.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json/json.hpp"
#include "json/messages.hpp"
#include "json/text_cursor.hpp"

namespace zv {

template <class T>
struct RecordInfo;
template <class E>
struct EnumInfo;
template <class T>
struct JsonCodec;

// One entry of a record's field list.
template <auto Member>
struct Field {
  static constexpr auto member = Member;
  std::string_view name;
  bool may_end_array = false;       // the array form may stop before this field
  bool must_be_present = false;     // a Json field that may not be left out (it may still be null)
  bool empty_when_missing = false;  // left out of either form, the field takes its empty value

  // The array form may end before this field (and before every later one marked the same); the
  // field then takes its empty value.
  constexpr Field optional_in_array() const {
    Field f = *this;
    f.may_end_array = true;
    return f;
  }
  // For a Json field: leaving the member out fails with "missing field `x`".
  constexpr Field required() const {
    Field f = *this;
    f.must_be_present = true;
    return f;
  }
  // Any field: when the object leaves the member out, or the array ends before it, the field
  // takes its empty value (an empty list, say) instead of failing.
  constexpr Field defaulted() const {
    Field f = *this;
    f.empty_when_missing = true;
    f.may_end_array = true;
    return f;
  }
};

template <auto Member>
constexpr Field<Member> field(std::string_view name) {
  return Field<Member>{name};
}

namespace record_detail {

template <class M>
struct member_traits;
template <class C, class M>
struct member_traits<M C::*> {
  using type = M;
};

template <class T>
concept Record = requires {
  RecordInfo<T>::name;
  RecordInfo<T>::fields;
};

template <class T>
concept WordEnum = std::is_enum_v<T> && requires {
  EnumInfo<T>::words;
};

template <class T>
concept CustomCodec = requires(const Json& j, const T& t) {
  { JsonCodec<T>::read(j) } -> std::same_as<std::expected<T, std::string>>;
  { JsonCodec<T>::write(t) } -> std::convertible_to<Json>;
};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class T>
using ValueRead = std::expected<T, std::string>;
using json_text::Cursor;
using json_text::Read;

inline std::unexpected<std::string> value_fault(std::string message) {
  return std::unexpected(std::move(message));
}

template <class T>
struct Codec;

template <class T>
constexpr bool is_optional = false;
template <class X>
constexpr bool is_optional<std::optional<X>> = true;
template <class T>
constexpr bool is_vector = false;
template <class X>
constexpr bool is_vector<std::vector<X>> = true;

template <class T>
constexpr bool may_be_absent = false;
template <class X>
constexpr bool may_be_absent<std::optional<X>> = true;
template <>
inline constexpr bool may_be_absent<Json> = true;

// Whether the text ends where a value is due.
inline std::optional<Read<void>> eof_before_value(Cursor& c) {
  if (c.peek_ws() == -1) return Read<void>(c.next("EOF while parsing a value"));
  return std::nullopt;
}

template <>
struct Codec<std::string> {
  static ValueRead<std::string> from_value(const Json& v) {
    if (!v.is_string()) return value_fault(invalid_type_found(v, "a string"));
    return v.get<std::string>();
  }
  static Read<std::string> from_text(Cursor& c) {
    const int p = c.peek_ws();
    if (p == -1) return c.next("EOF while parsing a value");
    if (p != '"') return std::unexpected(c.invalid_type_here("a string"));
    c.eat();
    return c.parse_string_body();
  }
  static Json to_value(const std::string& s) { return Json(s); }
  static OrderedJson to_ordered(const std::string& s) { return OrderedJson(s); }
};

template <>
struct Codec<bool> {
  static ValueRead<bool> from_value(const Json& v) {
    if (!v.is_boolean()) return value_fault(invalid_type_found(v, "a boolean"));
    return v.get<bool>();
  }
  static Read<bool> from_text(Cursor& c) {
    const int p = c.peek_ws();
    if (p == -1) return c.next("EOF while parsing a value");
    if (p == 't' || p == 'f') {
      c.eat();
      if (auto r = c.parse_ident(p == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
      return p == 't';
    }
    return std::unexpected(c.invalid_type_here("a boolean"));
  }
  static Json to_value(bool b) { return Json(b); }
  static OrderedJson to_ordered(bool b) { return OrderedJson(b); }
};

// Reads a number token from text and converts it with `from_value`, stamping a conversion
// failure after the number.
template <class T>
Read<T> number_from_text(Cursor& c, std::string_view expected) {
  const int p = c.peek_ws();
  if (p == -1) return c.next("EOF while parsing a value");
  Read<Json> number;
  if (p == '-') {
    c.eat();
    number = c.parse_number(false);
  } else if (p >= '0' && p <= '9') {
    number = c.parse_number(true);
  } else {
    return std::unexpected(c.invalid_type_here(expected));
  }
  if (!number) return std::unexpected(number.error());
  auto value = Codec<T>::from_value(*number);
  if (!value) return c.here(std::move(value).error());
  return std::move(*value);
}

template <Integer T>
struct Codec<T> {
  static std::string name() {
    return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  }
  static ValueRead<T> from_value(const Json& v) {
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (!std::in_range<T>(n))
        return value_fault(invalid_value_message(describe_found(v), name()));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (!std::in_range<T>(n))
        return value_fault(invalid_value_message(describe_found(v), name()));
      return static_cast<T>(n);
    }
    return value_fault(invalid_type_found(v, name()));
  }
  static Read<T> from_text(Cursor& c) { return number_from_text<T>(c, name()); }
  static Json to_value(T n) { return Json(n); }
  static OrderedJson to_ordered(T n) { return OrderedJson(n); }
};

template <>
struct Codec<double> {
  static ValueRead<double> from_value(const Json& v) {
    if (!v.is_number()) return value_fault(invalid_type_found(v, "f64"));
    return v.get<double>();
  }
  static Read<double> from_text(Cursor& c) { return number_from_text<double>(c, "f64"); }
  static Json to_value(double d) { return Json(d); }
  static OrderedJson to_ordered(double d) { return OrderedJson(d); }
};

// A record's free value, held to json_text::kFreeValueDepth whichever way it is read.
template <>
struct Codec<Json> {
  static ValueRead<Json> from_value(const Json& v) {
    if (!json_text::within_free_value_depth(v)) {
      return value_fault(std::string(kRecursionLimitMessage));
    }
    return v;
  }
  static Read<Json> from_text(Cursor& c) { return c.parse_free_value(); }
  static Json to_value(const Json& v) { return v; }
  static OrderedJson to_ordered(const Json& v) { return OrderedJson(v); }
};

template <class X>
struct Codec<std::optional<X>> {
  static ValueRead<std::optional<X>> from_value(const Json& v) {
    if (v.is_null()) return std::optional<X>{};
    auto x = Codec<X>::from_value(v);
    if (!x) return std::unexpected(std::move(x).error());
    return std::optional<X>(std::move(*x));
  }
  static Read<std::optional<X>> from_text(Cursor& c) {
    const int p = c.peek_ws();
    if (p == -1) return c.next("EOF while parsing a value");
    if (p == 'n') {
      c.eat();
      if (auto r = c.parse_ident("ull"); !r) return std::unexpected(r.error());
      return std::optional<X>{};
    }
    auto x = Codec<X>::from_text(c);
    if (!x) return std::unexpected(std::move(x).error());
    return std::optional<X>(std::move(*x));
  }
  static Json to_value(const std::optional<X>& o) {
    return o ? Codec<X>::to_value(*o) : Json(nullptr);
  }
  static OrderedJson to_ordered(const std::optional<X>& o) {
    return o ? Codec<X>::to_ordered(*o) : OrderedJson(nullptr);
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static ValueRead<std::vector<X>> from_value(const Json& v) {
    if (!v.is_array()) return value_fault(invalid_type_found(v, "a sequence"));
    std::vector<X> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto x = Codec<X>::from_value(element);
      if (!x) return std::unexpected(std::move(x).error());
      out.push_back(std::move(*x));
    }
    return out;
  }
  static Read<std::vector<X>> from_text(Cursor& c) {
    const int p = c.peek_ws();
    if (p == -1) return c.next("EOF while parsing a value");
    if (p != '[') return std::unexpected(c.invalid_type_here("a sequence"));
    if (auto r = c.enter(); !r) return std::unexpected(r.error());
    c.eat();
    std::vector<X> out;
    bool first = true;
    auto failed = [&](json_text::Fault f) -> Read<std::vector<X>> {
      c.settle_seq();
      c.leave();
      return std::unexpected(c.fix(std::move(f)));
    };
    while (true) {
      auto has = c.next_element(first);
      if (!has) return failed(std::move(has).error());
      if (!*has) break;
      auto x = Codec<X>::from_text(c);
      if (!x) return failed(std::move(x).error());
      out.push_back(std::move(*x));
    }
    c.leave();
    if (auto r = c.end_seq(); !r) return std::unexpected(r.error());
    return out;
  }
  static Json to_value(const std::vector<X>& xs) {
    Json out = Json::array();
    for (const auto& x : xs) out.push_back(Codec<X>::to_value(x));
    return out;
  }
  static OrderedJson to_ordered(const std::vector<X>& xs) {
    OrderedJson out = OrderedJson::array();
    for (const auto& x : xs) out.push_back(Codec<X>::to_ordered(x));
    return out;
  }
};

template <class X>
struct Codec<std::map<std::string, X>> {
  using Map = std::map<std::string, X>;
  static ValueRead<Map> from_value(const Json& v) {
    if (!v.is_object()) return value_fault(invalid_type_found(v, "a map"));
    Map out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto x = Codec<X>::from_value(it.value());
      if (!x) return std::unexpected(std::move(x).error());
      out.emplace(it.key(), std::move(*x));
    }
    return out;
  }
  static Read<Map> from_text(Cursor& c) {
    const int p = c.peek_ws();
    if (p == -1) return c.next("EOF while parsing a value");
    if (p != '{') return std::unexpected(c.invalid_type_here("a map"));
    if (auto r = c.enter(); !r) return std::unexpected(r.error());
    c.eat();
    Map out;
    bool first = true;
    auto read_entry = [&]() -> Read<bool> {
      auto has = c.next_key(first);
      if (!has || !*has) return has;
      c.eat();
      auto key = c.parse_string_body();
      if (!key) return std::unexpected(key.error());
      if (out.contains(*key)) return json_text::fault(duplicate_field_message(*key));
      if (auto r = c.object_colon(); !r) return std::unexpected(r.error());
      auto x = Codec<X>::from_text(c);
      if (!x) return std::unexpected(std::move(x).error());
      out.emplace(std::move(*key), std::move(*x));
      return true;
    };
    while (true) {
      auto more = read_entry();
      if (!more) {
        c.settle_map();
        c.leave();
        return std::unexpected(c.fix(std::move(more).error()));
      }
      if (!*more) break;
    }
    c.leave();
    if (auto r = c.end_map(); !r) return std::unexpected(r.error());
    return out;
  }
  static Json to_value(const Map& m) {
    Json out = Json::object();
    for (const auto& [k, x] : m) out[k] = Codec<X>::to_value(x);
    return out;
  }
  static OrderedJson to_ordered(const Map& m) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, x] : m) out[k] = Codec<X>::to_ordered(x);
    return out;
  }
};

template <WordEnum E>
struct Codec<E> {
  static std::span<const std::string_view> words() {
    return std::span<const std::string_view>(EnumInfo<E>::words);
  }
  static ValueRead<E> from_word(std::string_view word) {
    const auto all = words();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == word) return static_cast<E>(i);
    }
    return value_fault(unknown_variant_message(word, all));
  }
  static ValueRead<E> from_value(const Json& v) {
    if (v.is_string()) return from_word(v.get_ref<const std::string&>());
    if (v.is_object()) {
      if (v.size() != 1) return value_fault(invalid_value_message("map", "map with a single key"));
      auto word = from_word(v.begin().key());
      if (!word) return word;
      if (!v.begin().value().is_null()) {
        return value_fault(invalid_type_found(v.begin().value(), "unit"));
      }
      return word;
    }
    return value_fault(invalid_type_found(v, "string or map"));
  }
  static Read<E> word_from_text(Cursor& c, std::string_view expected) {
    const int p = c.peek_ws();
    if (p == -1) return c.next("EOF while parsing a value");
    if (p != '"') return std::unexpected(c.invalid_type_here(expected));
    c.eat();
    auto text = c.parse_string_body();
    if (!text) return std::unexpected(text.error());
    auto word = from_word(*text);
    if (!word) return c.here(std::move(word).error());
    return *word;
  }
  static Read<E> from_text(Cursor& c) {
    const int p = c.peek_ws();
    if (p == -1) return c.next("EOF while parsing a value");
    if (p == '"') return word_from_text(c, "variant identifier");
    if (p != '{') return c.next("expected value");
    if (auto r = c.enter(); !r) return std::unexpected(r.error());
    c.eat();
    auto word = word_from_text(c, "variant identifier");
    Read<void> unit;
    if (word) unit = c.object_colon();
    if (word && unit) {
      const int q = c.peek_ws();
      if (q == -1) {
        unit = c.next("EOF while parsing a value");
      } else if (q == 'n') {
        c.eat();
        unit = c.parse_ident("ull");
      } else {
        unit = std::unexpected(c.invalid_type_here("unit"));
      }
    }
    c.leave();
    if (!word) return word;
    if (!unit) return std::unexpected(unit.error());
    const int q = c.peek_ws();
    if (q == '}') {
      c.eat();
      return word;
    }
    if (q == -1) return c.here("EOF while parsing an object");
    return c.here("expected value");
  }
  static Json to_value(E e) { return Json(std::string(words()[static_cast<std::size_t>(e)])); }
  static OrderedJson to_ordered(E e) {
    return OrderedJson(std::string(words()[static_cast<std::size_t>(e)]));
  }
};

template <CustomCodec T>
struct Codec<T> {
  static ValueRead<T> from_value(const Json& v) { return JsonCodec<T>::read(v); }
  static Read<T> from_text(Cursor& c) {
    const int p = c.peek_ws();
    if (p == -1) return c.next("EOF while parsing a value");
    const std::size_t start = c.consumed();
    auto value = c.parse_value(json_text::Duplicates::Fail);
    if (!value) return std::unexpected(value.error());
    auto t = JsonCodec<T>::read(*value);
    if (!t) {
      const bool container = p == '[' || p == '{';
      return std::unexpected(
          json_text::Fault{std::move(t).error(), container ? start : c.consumed()});
    }
    return std::move(*t);
  }
  static Json to_value(const T& t) { return Json(JsonCodec<T>::write(t)); }
  static OrderedJson to_ordered(const T& t) { return OrderedJson(Json(JsonCodec<T>::write(t))); }
};

// ---- records ----

template <class T>
constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<T>::fields)>>;

template <class T, std::size_t I>
constexpr const auto& field_at() {
  return std::get<I>(RecordInfo<T>::fields);
}

template <class T, std::size_t I>
using field_type = typename member_traits<
    std::remove_cv_t<decltype(std::remove_cvref_t<decltype(field_at<T, I>())>::member)>>::type;

// Calls f(std::integral_constant<std::size_t, I>) for each field until it returns true.
template <class T, class F>
constexpr bool any_field(F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (f(std::integral_constant<std::size_t, I>{}) || ...);
  }
  (std::make_index_sequence<field_count<T>>{});
}

template <class T>
std::string struct_expected() {
  return "struct " + std::string(RecordInfo<T>::name);
}

template <class T>
std::string struct_with_count() {
  return struct_with_elements(RecordInfo<T>::name, field_count<T>);
}

// After the members of an object were read: fills in or reports the missing ones.
template <class T>
std::optional<std::string> settle_missing(T& out, const std::array<bool, field_count<T>>& seen) {
  std::optional<std::string> missing;
  any_field<T>([&](auto index) {
    constexpr std::size_t I = decltype(index)::value;
    using M = field_type<T, I>;
    constexpr auto& f = field_at<T, I>();
    if (seen[I]) return false;
    if ((may_be_absent<M> && !f.must_be_present) || f.empty_when_missing) {
      out.*(f.member) = M{};
      return false;
    }
    missing = missing_field_message(f.name);
    return true;
  });
  return missing;
}

template <Record T>
struct Codec<T> {
  static constexpr std::size_t K = field_count<T>;

  static ValueRead<T> from_value(const Json& v) {
    T out{};
    std::optional<std::string> failure;
    if (v.is_object()) {
      std::array<bool, K> seen{};
      for (auto it = v.begin(); it != v.end() && !failure; ++it) {
        const std::string& key = it.key();
        any_field<T>([&](auto index) {
          constexpr std::size_t I = decltype(index)::value;
          constexpr auto& f = field_at<T, I>();
          if (f.name != key) return false;
          seen[I] = true;
          auto value = Codec<field_type<T, I>>::from_value(it.value());
          if (value) {
            out.*(f.member) = std::move(*value);
          } else {
            failure = std::move(value).error();
          }
          return true;
        });
      }
      if (!failure) failure = settle_missing(out, seen);
    } else if (v.is_array()) {
      const std::size_t n = v.size();
      any_field<T>([&](auto index) {
        constexpr std::size_t I = decltype(index)::value;
        using M = field_type<T, I>;
        constexpr auto& f = field_at<T, I>();
        if (I >= n) {
          if (f.may_end_array) {
            out.*(f.member) = M{};
            return false;
          }
          failure = invalid_length_message(I, struct_with_count<T>());
          return true;
        }
        auto value = Codec<M>::from_value(v[I]);
        if (!value) {
          failure = std::move(value).error();
          return true;
        }
        out.*(f.member) = std::move(*value);
        return false;
      });
      if (!failure && n > K) failure = invalid_length_message(n, "fewer elements in array");
    } else {
      failure = invalid_type_found(v, struct_expected<T>());
    }
    if (failure) return value_fault(std::move(*failure));
    return out;
  }

  static Read<T> map_from_text(Cursor& c) {
    T out{};
    std::array<bool, K> seen{};
    std::vector<std::string> unknown_keys;  // a member given twice is an error whatever its name
    bool first = true;
    while (true) {
      auto has = c.next_key(first);
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      c.eat();
      auto key = c.parse_string_body();
      if (!key) return std::unexpected(key.error());
      std::optional<json_text::Fault> failure;
      const bool known = any_field<T>([&](auto index) {
        constexpr std::size_t I = decltype(index)::value;
        constexpr auto& f = field_at<T, I>();
        if (f.name != *key) return false;
        if (seen[I]) {
          failure = json_text::Fault{duplicate_field_message(f.name), std::nullopt};
          return true;
        }
        seen[I] = true;
        if (auto colon = c.object_colon(); !colon) {
          failure = colon.error();
          return true;
        }
        auto value = Codec<field_type<T, I>>::from_text(c);
        if (value) {
          out.*(f.member) = std::move(*value);
        } else {
          failure = std::move(value).error();
        }
        return true;
      });
      if (!known &&
          std::find(unknown_keys.begin(), unknown_keys.end(), *key) != unknown_keys.end()) {
        return json_text::fault(duplicate_field_message(*key));
      }
      if (!known) {
        unknown_keys.push_back(*key);
        auto skipped = c.object_colon();
        if (skipped) skipped = c.skip_value();
        if (!skipped) failure = skipped.error();
      }
      if (failure) return std::unexpected(std::move(*failure));
    }
    if (auto missing = settle_missing(out, seen)) return json_text::fault(std::move(*missing));
    return out;
  }

  static Read<T> seq_from_text(Cursor& c) {
    T out{};
    bool first = true;
    std::optional<json_text::Fault> failure;
    any_field<T>([&](auto index) {
      constexpr std::size_t I = decltype(index)::value;
      using M = field_type<T, I>;
      constexpr auto& f = field_at<T, I>();
      auto has = c.next_element(first);
      if (!has) {
        failure = has.error();
        return true;
      }
      if (!*has) {
        if (f.may_end_array) {
          out.*(f.member) = M{};
          return false;
        }
        failure = json_text::Fault{invalid_length_message(I, struct_with_count<T>()), std::nullopt};
        return true;
      }
      auto value = Codec<M>::from_text(c);
      if (!value) {
        failure = std::move(value).error();
        return true;
      }
      out.*(f.member) = std::move(*value);
      return false;
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
  }

  static Read<T> from_text(Cursor& c) {
    return c.read_struct<T>(struct_expected<T>(), map_from_text, seq_from_text);
  }

  static Json to_value(const T& t) {
    Json out = Json::object();
    any_field<T>([&](auto index) {
      constexpr auto& f = field_at<T, decltype(index)::value>();
      out[std::string(f.name)] =
          Codec<field_type<T, decltype(index)::value>>::to_value(t.*(f.member));
      return false;
    });
    return out;
  }

  static OrderedJson to_ordered(const T& t) {
    OrderedJson out = OrderedJson::object();
    any_field<T>([&](auto index) {
      constexpr auto& f = field_at<T, decltype(index)::value>();
      out[std::string(f.name)] =
          Codec<field_type<T, decltype(index)::value>>::to_ordered(t.*(f.member));
      return false;
    });
    return out;
  }
};

}  // namespace record_detail

// Moves the text of the string field `Member` of record T out of `value`, from where read_record
// reads it (an object's member by name, an array's element by position), and leaves an empty
// string in its place: the record then reads as it would have, with that field empty, and a
// large text (a file's content) is moved rather than copied. Gives "" when no string is there.
template <class T, auto Member>
std::string take_text_field(Json& value) {
  std::string_view name;
  std::size_t position = 0;
  record_detail::any_field<T>([&](auto index) {
    constexpr std::size_t I = decltype(index)::value;
    constexpr auto& f = record_detail::field_at<T, I>();
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f)>, Field<Member>>) {
      name = f.name;
      position = I;
      return true;
    }
    return false;
  });
  Json* place = nullptr;
  if (value.is_object()) {
    if (const auto it = value.find(name); it != value.end()) place = &*it;
  } else if (value.is_array() && position < value.size()) {
    place = &value[position];
  }
  if (place == nullptr || !place->is_string()) return {};
  auto& text = place->get_ref<std::string&>();
  std::string taken = std::move(text);
  text.clear();
  return taken;
}

// Reads a record from a JSON value; a failure is ZevirodevError::Json without a position.
template <class T>
Result<T> read_record(const Json& value) {
  auto out = record_detail::Codec<T>::from_value(value);
  if (!out) return fail(ZevirodevError::Json(JsonError::plain(std::move(out).error())));
  return std::move(*out);
}

// Reads a record (or any readable member type, a std::vector of records say) from a whole JSON
// text; only white space may follow it.
template <class T>
Result<T> read_record_text(std::string_view text) {
  json_text::Cursor cursor(text);
  auto out = record_detail::Codec<T>::from_text(cursor);
  if (out) {
    if (auto end = cursor.end_document(); !end) out = std::unexpected(end.error());
  }
  if (!out) return fail(ZevirodevError::Json(cursor.to_error(out.error())));
  return std::move(*out);
}

// The record as a Json object: members in byte order of their names.
template <class T>
Json record_to_json(const T& record) {
  return record_detail::Codec<T>::to_value(record);
}

// The record as an OrderedJson object: members in declaration order; nested Json values keep
// their byte-ordered keys.
template <class T>
OrderedJson record_to_ordered_json(const T& record) {
  return record_detail::Codec<T>::to_ordered(record);
}

}  // namespace zv
