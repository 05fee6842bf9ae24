/*
 * Checks how a tagged JSON value becomes one alternative of a std::variant, either from an object
 * with a "type" member or from an array whose first element is the tag. The RecordInfo and
 * TaggedChoiceInfo specializations describe the two small sample types, and
 * read_tagged_choice<TestChoice> is run against those descriptions. One table covers values that
 * are read, the other the message of each refusal, obtained through failure.
 */
#include "json/tagged_choice.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>

namespace zv {

struct Bare {
  bool operator==(const Bare&) const = default;
};
struct Pair {
  std::string first;
  std::optional<std::string> second;
  bool operator==(const Pair&) const = default;
};
using TestChoice = std::variant<Bare, Pair>;

template <>
struct RecordInfo<Bare> {
  static constexpr std::string_view name = "Bare";
  static constexpr auto fields = std::tuple{};
};
template <>
struct RecordInfo<Pair> {
  static constexpr std::string_view name = "Pair";
  // The order matters: the array form fills the fields by position after the tag, so
  // ["pair","a","b"] gives first "a" and second "b".
  static constexpr auto fields = std::tuple{
      field<&Pair::first>("first"),
      field<&Pair::second>("second"),
  };
};
template <>
struct TaggedChoiceInfo<TestChoice> {
  static constexpr std::string_view name = "TestChoice";
  // Each word is the tag of the alternative at the same index of TestChoice, so both lists must
  // keep the same order. The unknown-variant message names the words in this order too.
  static constexpr std::array<std::string_view, 2> words = {"bare", "pair"};
};

namespace {

std::string failure(const Json& value) {
  auto read = read_tagged_choice<TestChoice>(value);
  if (read) return "read";
  // EXPECT is used because the ASSERT macros only work in functions returning void.
  EXPECT_EQ(read.error().kind(), ZevirodevError::Kind::Json);
  return read.error().json().display();
}

TEST(TaggedChoiceTest, ReadsBothFormsIgnoringOtherMembers) {
  struct Case {
    Json value;
    TestChoice want;
  };
  // The object form may leave out the optional second member, while the array form needs a null in
  // its place. Bare has no fields, so a "first" that is a number does not disturb it.
  const Case cases[] = {
      {{{"type", "bare"}, {"first", 1}, {"x", nullptr}}, Bare{}},
      {Json::array({"bare"}), Bare{}},
      {{{"type", "pair"}, {"first", "a"}}, Pair{"a", std::nullopt}},
      {{{"type", "pair"}, {"first", "a"}, {"second", nullptr}}, Pair{"a", std::nullopt}},
      {{{"type", "pair"}, {"first", "a"}, {"second", "b"}, {"zz", 0}}, Pair{"a", "b"}},
      {Json::array({"pair", "a", nullptr}), Pair{"a", std::nullopt}},
      {Json::array({"pair", "a", "b"}), Pair{"a", "b"}},
  };
  for (const auto& c : cases) {
    auto read = read_tagged_choice<TestChoice>(c.value);
    ASSERT_TRUE(read) << c.value.dump() << ": " << read.error().display();
    EXPECT_EQ(*read, c.want) << c.value.dump();
  }
}

TEST(TaggedChoiceTest, FailuresGiveTheReadersMessages) {
  struct Case {
    Json value;
    std::string message;
  };
  // Lengths leave out the tag: ["pair","a"] counts as 1 and ["pair","a",null,"c"] as 3. Too few
  // and too many elements are worded differently, and tags are matched with their case, so "Bare"
  // is unknown.
  const Case cases[] = {
      {Json(), "invalid type: null, expected internally tagged enum TestChoice"},
      {Json(5), "invalid type: integer `5`, expected internally tagged enum TestChoice"},
      {Json("bare"), "invalid type: string \"bare\", expected internally tagged enum TestChoice"},
      {Json::object(), "missing field `type`"},
      {Json::array(), "missing field `type`"},
      {{{"first", "a"}}, "missing field `type`"},
      {{{"type", 5}}, "invalid type: integer `5`, expected variant identifier"},
      {{{"type", nullptr}}, "invalid type: null, expected variant identifier"},
      {Json::array({true}), "invalid type: boolean `true`, expected variant identifier"},
      {{{"type", "Bare"}}, "unknown variant `Bare`, expected `bare` or `pair`"},
      {Json::array({"pairs", "a"}), "unknown variant `pairs`, expected `bare` or `pair`"},
      {{{"type", "pair"}}, "missing field `first`"},
      {{{"type", "pair"}, {"first", 1}}, "invalid type: integer `1`, expected a string"},
      {{{"type", "pair"}, {"first", "a"}, {"second", false}},
       "invalid type: boolean `false`, expected a string"},
      {Json::array({"pair"}),
       "invalid length 0, expected struct variant TestChoice::Pair with 2 elements"},
      {Json::array({"pair", "a"}),
       "invalid length 1, expected struct variant TestChoice::Pair with 2 elements"},
      {Json::array({"pair", 1, nullptr}), "invalid type: integer `1`, expected a string"},
      {Json::array({"pair", "a", nullptr, "c"}),
       "invalid length 3, expected 2 elements in sequence"},
      {Json::array({"bare", 1}), "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.value), c.message) << c.value.dump();
}

}  // namespace
}  // namespace zv
