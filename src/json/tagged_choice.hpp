// A tagged choice: one of several variants, each a record, read from a JSON object whose member
// "type" names the variant and whose other members are its fields, or from an array whose first
// element is that word and whose further elements are the fields by position.
//
//   struct Revert {};                       // RecordInfo<Revert>::name = "Revert"
//   struct Replace { std::string agent_run_id; };
//   using CheckoutStrategy = std::variant<Revert, Replace>;
//   template <> struct TaggedChoiceInfo<CheckoutStrategy> {
//     static constexpr std::string_view name = "CheckoutStrategy";
//     static constexpr std::array<std::string_view, 2> words = {"revert", "replace"};
//   };
//   Result<CheckoutStrategy> s = read_tagged_choice<CheckoutStrategy>(value);
//
// The reader's failures, all ZevirodevError::Json:
//   - neither object nor array: "invalid type: <found>, expected internally tagged enum <Name>";
//   - no "type" (an empty array included): "missing field `type`"; a "type" that is no string:
//     "invalid type: <found>, expected variant identifier"; a word naming no variant (compared
//     case included): the unknown-variant text listing the words;
//   - object form: the variant's fields as a record reads them (other members are ignored);
//   - array form: a missing position gives "invalid length <n>, expected struct variant
//     <Name>::<Variant> with <k> element(s)" (n counting the elements after the word), a surplus
//     one "invalid length <n>, expected <k> element(s) in sequence".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error.hpp"
#include "json/json.hpp"
#include "json/messages.hpp"
#include "json/record.hpp"

namespace zv {

template <class Choice>
struct TaggedChoiceInfo;

namespace tagged_detail {

inline constexpr std::string_view kTagMember = "type";

// "struct variant <choice>::<variant> with <k> element(s)"
std::string struct_variant_expected(std::string_view choice, std::string_view variant,
                                    std::size_t k);
// "<k> element(s) in sequence"
std::string elements_in_sequence(std::size_t k);

// The fields of variant V from the elements after the word.
template <class V>
record_detail::ValueRead<V> read_by_position(const Json& array, std::string_view choice) {
  using namespace record_detail;
  constexpr std::size_t k = field_count<V>;
  const std::size_t n = array.size() - 1;
  V out{};
  std::optional<std::string> failure;
  any_field<V>([&](auto index) {
    constexpr std::size_t I = decltype(index)::value;
    constexpr auto& f = field_at<V, I>();
    if (I >= n) {
      failure = invalid_length_message(n, struct_variant_expected(choice, RecordInfo<V>::name, k));
      return true;
    }
    auto value = Codec<field_type<V, I>>::from_value(array[I + 1]);
    if (!value) {
      failure = std::move(value).error();
      return true;
    }
    out.*(f.member) = std::move(*value);
    return false;
  });
  if (!failure && n > k) failure = invalid_length_message(n, elements_in_sequence(k));
  if (failure) return value_fault(std::move(*failure));
  return out;
}

template <class Choice, std::size_t I>
record_detail::ValueRead<Choice> read_variant(const Json& value) {
  using V = std::variant_alternative_t<I, Choice>;
  auto read = value.is_object() ? record_detail::Codec<V>::from_value(value)
                                : read_by_position<V>(value, TaggedChoiceInfo<Choice>::name);
  if (!read) return std::unexpected(std::move(read).error());
  return Choice(std::in_place_index<I>, std::move(*read));
}

template <class Choice>
record_detail::ValueRead<Choice> read_choice(const Json& value) {
  using Info = TaggedChoiceInfo<Choice>;
  static_assert(Info::words.size() == std::variant_size_v<Choice>);
  if (!value.is_object() && !value.is_array()) {
    return record_detail::value_fault(
        invalid_type_found(value, "internally tagged enum " + std::string(Info::name)));
  }
  const Json* word = nullptr;
  if (value.is_object()) {
    if (auto it = value.find(kTagMember); it != value.end()) word = &*it;
  } else if (!value.empty()) {
    word = &value[0];
  }
  if (word == nullptr) return record_detail::value_fault(missing_field_message(kTagMember));
  if (!word->is_string())
    return record_detail::value_fault(invalid_type_found(*word, "variant identifier"));

  const std::string& text = word->get_ref<const std::string&>();
  std::optional<record_detail::ValueRead<Choice>> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((Info::words[I] == text ? (out = read_variant<Choice, I>(value), true) : false) || ...);
  }
  (std::make_index_sequence<std::variant_size_v<Choice>>{});
  if (!out) return record_detail::value_fault(unknown_variant_message(text, Info::words));
  return std::move(*out);
}

}  // namespace tagged_detail

// Reads a tagged choice from a JSON value; a failure is ZevirodevError::Json without a position.
template <class Choice>
Result<Choice> read_tagged_choice(const Json& value) {
  auto out = tagged_detail::read_choice<Choice>(value);
  if (!out) return fail(ZevirodevError::Json(JsonError::plain(std::move(out).error())));
  return std::move(*out);
}

}  // namespace zv
