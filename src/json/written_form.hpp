// Tells whether a JSON text is exactly what this engine writes for the value it reads as, so a
// stored text can be copied into a document instead of being read and written again.
//
//   is_written_text<std::vector<TraceRecord>>(text)
//
// The check is strict, never lenient: any text it accepts reads back to a value whose written
// form is that very text. It refuses some texts that would pass that test (numbers with a
// fraction or an exponent, keys with escapes, nesting deeper than kMaxDepth); a refusal only
// means the caller reads and writes the value after all.
//
// Member types: std::string, std::optional<X>, std::vector<X>, Json (a generic value: compact,
// object keys in ascending byte order, each once), records (every field in declaration order)
// and any type with a WrittenForm<T> specialisation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace zv {

// A walk over text that only accepts the writer's own forms; each step consumes what it accepts
// and returns false (leaving the position anywhere) on anything else.
class WrittenTextCursor {
 public:
  // Nesting accepted in a generic value, well inside what the reader allows.
  static constexpr int kMaxDepth = 64;

  explicit WrittenTextCursor(std::string_view text) : text_(text) {}

  bool at_end() const { return i_ == text_.size(); }
  // The exact bytes `word`.
  bool literal(std::string_view word);
  // A string as the writer escapes it. When `escape_free` is given, it receives the bytes
  // between the quotes, or none when the string holds an escape.
  bool string(std::optional<std::string_view>* escape_free = nullptr);
  // A generic JSON value (Json) as the writer lays it out.
  bool value() { return value(kMaxDepth); }

 private:
  bool value(int depth_left);
  bool integer();
  bool array(int depth_left);
  bool object(int depth_left);

  std::string_view text_;
  std::size_t i_ = 0;
};

// Specialised for a type with a JSON codec of its own: `static bool check(WrittenTextCursor&)`.
template <class T>
struct WrittenForm;

namespace written_form_detail {

template <class T>
concept HasWrittenForm = requires(WrittenTextCursor& c) {
  { WrittenForm<T>::check(c) } -> std::same_as<bool>;
};

template <class M>
bool check(WrittenTextCursor& c);

template <class X>
bool check_list(WrittenTextCursor& c, std::vector<X>*) {
  if (!c.literal("[")) return false;
  if (c.literal("]")) return true;
  do {
    if (!check<X>(c)) return false;
  } while (c.literal(","));
  return c.literal("]");
}

template <class X>
bool check_optional(WrittenTextCursor& c, std::optional<X>*) {
  return c.literal("null") || check<X>(c);
}

template <class T>
bool check_record(WrittenTextCursor& c) {
  if (!c.literal("{")) return false;
  const bool fields_written = !record_detail::any_field<T>([&](auto index) {
    constexpr std::size_t I = decltype(index)::value;
    constexpr auto& f = record_detail::field_at<T, I>();
    if (I > 0 && !c.literal(",")) return true;
    if (!c.literal("\"") || !c.literal(f.name) || !c.literal("\":")) return true;
    return !check<record_detail::field_type<T, I>>(c);
  });
  return fields_written && c.literal("}");
}

template <class M>
bool check(WrittenTextCursor& c) {
  if constexpr (std::is_same_v<M, std::string>) {
    return c.string();
  } else if constexpr (std::is_same_v<M, Json>) {
    return c.value();
  } else if constexpr (record_detail::is_optional<M>) {
    return check_optional(c, static_cast<M*>(nullptr));
  } else if constexpr (record_detail::is_vector<M>) {
    return check_list(c, static_cast<M*>(nullptr));
  } else if constexpr (HasWrittenForm<M>) {
    return WrittenForm<M>::check(c);
  } else if constexpr (record_detail::Record<M>) {
    return check_record<M>(c);
  } else {
    static_assert(sizeof(M) == 0, "no written-form check for this member type");
  }
}

}  // namespace written_form_detail

// True when `text` is, byte for byte, the written form of a T (see the header comment).
template <class T>
bool is_written_text(std::string_view text) {
  WrittenTextCursor cursor(text);
  return written_form_detail::check<T>(cursor) && cursor.at_end();
}

}  // namespace zv
