/*
 * Exercises the mapping between C++ structs and JSON in both directions, from a parsed value and
 * straight from text. Specializations of RecordInfo, EnumInfo and JsonCodec describe the test
 * types, and the record functions work from those descriptions. Two helpers reduce a read to "ok"
 * or its message, so many cases are tables of input and expected wording. The two routes differ: a
 * parsed Json has sorted keys, no repeats and no positions, while reading text follows source
 * order, refuses a record's repeated keys and adds line and column.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/nested_json.hpp"

namespace zv {

enum class Mood { Calm, Busy, Gone };
// Two values on purpose next to Mood's three: with two words a failure reads "expected `high` or
// `low`", with three it reads "expected one of `calm`, `busy`, `gone`".
enum class Level { High, Low };

// A small custom type: written as the text "T<seconds>".
struct Stamp {
  std::int64_t seconds = 0;
  bool operator==(const Stamp&) const = default;
};

// The words stand in the order of the enumerators, which is what ties them together: Mood::Gone is
// 2 and is written as words[2], "gone". Reordering one without the other would change the JSON.
// Matching is case-sensitive, so "Calm" is an unknown variant.
template <>
struct EnumInfo<Mood> {
  static constexpr std::array<std::string_view, 3> words = {"calm", "busy", "gone"};
};
template <>
struct EnumInfo<Level> {
  static constexpr std::array<std::string_view, 2> words = {"high", "low"};
};

template <>
struct JsonCodec<Stamp> {
  // The error is plain text that ends up as the failure's message: a record holding the stamp "x"
  // fails with "bad stamp", and a read from text adds the position after it.
  static std::expected<Stamp, std::string> read(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type_found(value, "a stamp string"));
    // get_ref throws when the stored type is not a string, so the is_string check has to come
    // first. The reference borrows from `value` and makes no copy.
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() < 2 || text[0] != 'T') return std::unexpected(std::string("bad stamp"));
    return Stamp{std::stoll(text.substr(1))};
  }
  static Json write(const Stamp& s) { return "T" + std::to_string(s.seconds); }
};

namespace {

struct Context {
  std::string agent_run_id;
  std::optional<Json> metadata;
  bool operator==(const Context&) const = default;
};

struct ReadParams {
  std::string path;
  std::optional<std::string> encoding;
};

struct WriteParams {
  std::string path;
  std::string content;
  Context context;
};

struct Single {
  std::uint16_t port = 0;
};

// Gathers the supported member kinds in one record: the integer widths, a double, a free Json,
// optionals, a list, a map, a nested record, enums and a type with its own codec. The defaulted
// comparison lets the round-trip test check the whole record at once.
struct Everything {
  std::string text;
  bool flag = false;
  std::uint16_t small = 0;
  std::uint32_t medium = 0;
  std::uint64_t big = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double real = 0;
  Json any;
  std::optional<std::string> maybe;
  std::vector<std::uint32_t> list;
  std::map<std::string, bool> flags;
  Context nested;
  Mood mood = Mood::Calm;
  Level level = Level::High;
  Stamp stamp;
  std::optional<Stamp> maybe_stamp;
  std::vector<Context> contexts;
  bool operator==(const Everything&) const = default;
};

struct Traced {
  std::string id;
  Json details;
  std::vector<std::string> records;
};

}  // namespace

// The anonymous namespace is closed before this point because a template can't be specialized from
// inside a namespace nested in its own. The specializations also have to precede the first read or
// write of their types.
template <>
struct RecordInfo<Context> {
  // Failures print this name, not the C++ one: a bad Context is reported as "expected struct
  // ExecutionContext".
  static constexpr std::string_view name = "ExecutionContext";
  // The order of the fields gives their positions in the array form and their order in ordered
  // output. optional_in_array lets an array stop before the field, so ["r"] reads as a Context
  // without metadata.
  static constexpr auto fields = std::tuple{
      field<&Context::agent_run_id>("agent_run_id"),
      field<&Context::metadata>("metadata").optional_in_array(),
  };
};

template <>
struct RecordInfo<ReadParams> {
  static constexpr std::string_view name = "Params";
  // `encoding` lacks optional_in_array, so the two forms differ: {"path":"a"} reads, but ["a"]
  // fails with "invalid length 1" and the array has to spell out ["a",null].
  static constexpr auto fields = std::tuple{
      field<&ReadParams::path>("path"),
      field<&ReadParams::encoding>("encoding"),
  };
};

template <>
struct RecordInfo<WriteParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&WriteParams::path>("path"),
      field<&WriteParams::content>("content"),
      field<&WriteParams::context>("context"),
  };
};

template <>
struct RecordInfo<Single> {
  static constexpr std::string_view name = "Single";
  static constexpr auto fields = std::tuple{field<&Single::port>("port")};
};

template <>
struct RecordInfo<Traced> {
  static constexpr std::string_view name = "Traced";
  // A required field has to be present but may be null: {"id":"x"} fails on `details`,
  // {"id":"x","details":null} reads. A defaulted field may be left out, also at the end of an
  // array, as in ["x",{}]. The default covers absence only, so "records":null still fails as not
  // being a sequence.
  static constexpr auto fields = std::tuple{
      field<&Traced::id>("id"),
      field<&Traced::details>("details").required(),
      field<&Traced::records>("records").defaulted(),
  };
};

template <>
struct RecordInfo<Everything> {
  static constexpr std::string_view name = "Everything";
  // Kept in the order of the struct's members. The round-trip test spells out the ordered text,
  // and its array form relies on the same positions, so moving a line here changes both.
  static constexpr auto fields = std::tuple{
      field<&Everything::text>("text"),
      field<&Everything::flag>("flag"),
      field<&Everything::small>("small"),
      field<&Everything::medium>("medium"),
      field<&Everything::big>("big"),
      field<&Everything::i32>("i32"),
      field<&Everything::i64>("i64"),
      field<&Everything::real>("real"),
      field<&Everything::any>("any"),
      field<&Everything::maybe>("maybe"),
      field<&Everything::list>("list"),
      field<&Everything::flags>("flags"),
      field<&Everything::nested>("nested"),
      field<&Everything::mood>("mood"),
      field<&Everything::level>("level"),
      field<&Everything::stamp>("stamp"),
      field<&Everything::maybe_stamp>("maybe_stamp"),
      field<&Everything::contexts>("contexts"),
  };
};

namespace {

// Uses EXPECT because ASSERT returns without a value and can't be used in a function that returns
// one. On a failed parse it hands back a null Json, so the caller carries on without dereferencing
// an empty result.
Json parse(std::string_view text) {
  auto value = read_json_text(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// Reads by way of a parsed value. Such a value no longer knows where its parts stood in the text,
// so the failure is also checked to carry no line.
template <class T>
std::string failure_of(std::string_view text) {
  auto record = read_record<T>(parse(text));
  if (record) return "ok";
  EXPECT_EQ(record.error().kind(), ZevirodevError::Kind::Json);
  EXPECT_FALSE(record.error().json().line.has_value());
  return record.error().json().display();
}

template <class T>
std::string text_failure_of(std::string_view text) {
  auto record = read_record_text<T>(text);
  return record ? "ok" : record.error().json().display();
}

// A valid Everything as JSON text, one member replaced by `key`: `value`.
std::string everything_with(const std::string& key, const std::string& value) {
  // The two contexts use both record forms on purpose: ["a"] is the array form without metadata,
  // the other is an object.
  Json base = parse(R"({"text":"t","flag":true,"small":1,"medium":2,"big":3,"i32":-4,"i64":-5,
    "real":1.5,"any":{"x":[1]},"maybe":"m","list":[1,2],"flags":{"a":true},
    "nested":{"agent_run_id":"r"},"mood":"busy","level":"low","stamp":"T9",
    "maybe_stamp":null,"contexts":[["a"],{"agent_run_id":"b","metadata":1}]})");
  base[key] = parse(value);
  return write_json(base);
}

TEST(RecordTest, ValueFailureMessages) {
  // An array that is too short and one that is too long fail with different wording: ["a"] names
  // the struct and its 2 elements, ["a","b","c"] asks for fewer elements. Unknown members such as
  // "other" are skipped.
  const std::vector<std::pair<std::string, std::string>> params = {
      {"null", "invalid type: null, expected struct Params"},
      {"[]", "invalid length 0, expected struct Params with 2 elements"},
      {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {R"(["a"])", "invalid length 1, expected struct Params with 2 elements"},
      {R"("x")", R"(invalid type: string "x", expected struct Params)"},
      {R"({"encoding":"e"})", "missing field `path`"},
      {R"({"path":7})", "invalid type: integer `7`, expected a string"},
      {R"({"path":"a","encoding":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"path":"a"})", "ok"},
      {R"({"path":"a","encoding":null,"other":[1]})", "ok"},
      {R"(["a",null])", "ok"},
  };
  for (const auto& [text, message] : params) {
    EXPECT_EQ(failure_of<ReadParams>(text), message) << text;
  }

  // A failure inside the nested context is reported with the inner record's name or field and
  // without the path that led to it. The first case also lacks `context`, yet the wrong type is
  // what gets reported.
  const std::vector<std::pair<std::string, std::string>> writes = {
      // Members are visited in key order: content comes before path.
      {R"({"content":7,"path":5})", "invalid type: integer `7`, expected a string"},
      {R"({"path":"a","content":"c"})", "missing field `context`"},
      {R"({"path":"a","content":"c","context":[]})",
       "invalid length 0, expected struct ExecutionContext with 2 elements"},
      {R"({"path":"a","content":"c","context":"x"})",
       R"(invalid type: string "x", expected struct ExecutionContext)"},
      {R"({"path":"a","content":"c","context":{"metadata":{}}})", "missing field `agent_run_id`"},
      {R"({"path":"a","content":"c","context":{"agent_run_id":null}})",
       "invalid type: null, expected a string"},
      {R"({"path":"a","content":"c","context":["r",null,3]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"path":"a","content":"c","context":["r"]})", "ok"},
  };
  for (const auto& [text, message] : writes) {
    EXPECT_EQ(failure_of<WriteParams>(text), message) << text;
  }

  // A single field gives the singular "1 element".
  EXPECT_EQ(failure_of<Single>("[]"), "invalid length 0, expected struct Single with 1 element");
  EXPECT_EQ(failure_of<Single>("[1,2]"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(failure_of<Traced>(R"({"id":"x"})"), "missing field `details`");
  EXPECT_EQ(failure_of<Traced>(R"({"id":"x","details":null})"), "ok");
  EXPECT_EQ(failure_of<Traced>(R"(["x",{}])"), "ok");
  EXPECT_EQ(failure_of<Traced>(R"(["x"])"),
            "invalid length 1, expected struct Traced with 3 elements");
  EXPECT_EQ(failure_of<Traced>(R"({"id":"x","details":1,"records":null})"),
            "invalid type: null, expected a sequence");
  auto traced = read_record<Traced>(parse(R"({"id":"x","details":{"a":1},"records":["r"]})"));
  ASSERT_TRUE(traced);
  EXPECT_EQ(traced->records, std::vector<std::string>{"r"});
}

TEST(RecordTest, FieldKindFailureMessages) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"small", "70000", "invalid value: integer `70000`, expected u16"},
      {"small", "-1", "invalid value: integer `-1`, expected u16"},
      {"medium", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"medium", "4294967295", "ok"},
      {"medium", "1.0", "invalid type: floating point `1.0`, expected u32"},
      {"big", "5.0", "invalid type: floating point `5.0`, expected u64"},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", "\"1\"", R"(invalid type: string "1", expected i64)"},
      {"real", "7", "ok"},
      {"real", "true", "invalid type: boolean `true`, expected f64"},
      {"flag", "1", "invalid type: integer `1`, expected a boolean"},
      {"flag", "null", "invalid type: null, expected a boolean"},
      {"i32", "\"a\\tb\\u001b\"", R"(invalid type: string "a\tb\u{1b}", expected i32)"},
      {"list", "{}", "invalid type: map, expected a sequence"},
      {"list", "[1,-2]", "invalid value: integer `-2`, expected u32"},
      {"flags", "[]", "invalid type: sequence, expected a map"},
      {"mood", "\"Calm\"", "unknown variant `Calm`, expected one of `calm`, `busy`, `gone`"},
      {"level", "\"High\"", "unknown variant `High`, expected `high` or `low`"},
      {"mood", "{\"gone\":null}", "ok"},
      {"mood", "{\"gone\":1}", "invalid type: integer `1`, expected unit"},
      {"mood", "{}", "invalid value: map, expected map with a single key"},
      {"mood", "5", "invalid type: integer `5`, expected string or map"},
      {"stamp", "5", "invalid type: integer `5`, expected a stamp string"},
      {"stamp", "\"x\"", "bad stamp"},
      {"maybe_stamp", "\"x\"", "bad stamp"},
      {"nested", "[]", "invalid length 0, expected struct ExecutionContext with 2 elements"},
      {"contexts", "[[\"a\"],{}]", "missing field `agent_run_id`"},
      {"any", "null", "ok"},
  };
  for (const auto& [key, value, message] : cases) {
    EXPECT_EQ(failure_of<Everything>(everything_with(key, value)), message) << key << " " << value;
  }
}

// Puts the integers at the ends of their ranges, so a detour through a narrower type or a double
// would show up as a changed value.
Everything sample() {
  Everything e;
  e.text = "t\n\"x\"";
  e.flag = true;
  e.small = 65535;
  e.medium = 4294967295u;
  e.big = 18446744073709551615ull;
  // The minimum is reached by subtraction because a literal is read without its sign, and
  // 2147483648 is beyond a 32-bit int. The same goes for the 64-bit minimum below.
  e.i32 = -2147483647 - 1;
  e.i64 = -9223372036854775807ll - 1;
  e.real = 1.5e-7;
  // The keys are given as b, a but written as a, b: a free Json sorts its keys even inside an
  // ordered record.
  e.any = parse(R"({"b":[1,2.5,"x"],"a":null})");
  e.maybe = std::nullopt;
  e.list = {1, 2, 3};
  e.flags = {{"on", true}, {"off", false}};
  e.nested = Context{"run", parse(R"({"k":1})")};
  e.mood = Mood::Gone;
  e.level = Level::Low;
  e.stamp = Stamp{42};
  e.maybe_stamp = Stamp{7};
  e.contexts = {Context{"a", std::nullopt}, Context{"b", Json(2)}};
  return e;
}

TEST(RecordTest, RoundTripsThroughEveryForm) {
  const Everything e = sample();
  // The ordered form follows the field list, while the map still comes out sorted ("off" before
  // "on"). Empty optionals are written as null and not dropped, so `maybe` and the first context's
  // metadata stay visible.
  const std::string ordered = write_json(record_to_ordered_json(e));
  EXPECT_EQ(
      ordered,
      R"({"text":"t\n\"x\"","flag":true,"small":65535,"medium":4294967295,)"
      R"("big":18446744073709551615,"i32":-2147483648,"i64":-9223372036854775808,)"
      R"("real":1.5e-7,"any":{"a":null,"b":[1,2.5,"x"]},"maybe":null,"list":[1,2,3],)"
      R"("flags":{"off":false,"on":true},"nested":{"agent_run_id":"run","metadata":{"k":1}},)"
      R"("mood":"gone","level":"low","stamp":"T42","maybe_stamp":"T7",)"
      R"("contexts":[{"agent_run_id":"a","metadata":null},{"agent_run_id":"b","metadata":2}]})");

  auto from_text = read_record_text<Everything>(ordered);
  ASSERT_TRUE(from_text) << from_text.error().display();
  EXPECT_EQ(*from_text, e);

  // The plain Json sorts the record's keys, so "any" moves ahead of "text". The first 12
  // characters are enough to show it, and reading by name restores the same record.
  const Json sorted = record_to_json(e);
  EXPECT_EQ(write_json(sorted).substr(0, 12), R"({"any":{"a":)");
  auto from_value = read_record<Everything>(sorted);
  ASSERT_TRUE(from_value) << from_value.error().display();
  EXPECT_EQ(*from_value, e);

  // The array form of the same record.
  Json array = Json::array();
  // The ordered form is needed here, because its members come in field order and so land in the
  // right array positions. Iterating the sorted Json would put the value of "any" first, where
  // `text` is expected.
  const OrderedJson whole = record_to_ordered_json(e);
  for (const auto& member : whole) array.push_back(Json(member));
  auto from_array = read_record<Everything>(array);
  ASSERT_TRUE(from_array) << from_array.error().display();
  EXPECT_EQ(*from_array, e);
  auto from_array_text = read_record_text<Everything>(write_json(array));
  ASSERT_TRUE(from_array_text) << from_array_text.error().display();
  EXPECT_EQ(*from_array_text, e);
}

// Null and absence end up the same in both forms: the optional is empty and doesn't hold a JSON
// null. A present metadata that is null therefore can't be told apart after a read.
TEST(RecordTest, NullMetadataReadsAsAbsent) {
  for (const char* text : {R"({"agent_run_id":"r","metadata":null})", R"({"agent_run_id":"r"})",
                           R"(["r",null])", R"(["r"])"}) {
    auto context = read_record<Context>(parse(text));
    ASSERT_TRUE(context) << text;
    EXPECT_EQ(context->agent_run_id, "r");
    EXPECT_FALSE(context->metadata.has_value()) << text;
  }
}

TEST(RecordTest, AGenericValueKeepsTheLastOfARepeatedKeyWhileARecordRefusesIt) {
  struct Case {
    std::string text;
    std::string metadata;  // as written back; empty: the read fails with `failure`
    std::string failure;
  };
  // In the second case the later "a" replaces the earlier one whole, without merging, and within
  // it "b" ends as {"d":4}. A record's own key is refused even when both values are equal: the
  // second "metadata" in the fifth case ends at column 49, which is the position reported.
  const std::vector<Case> cases = {
      {R"({"agent_run_id":"r","metadata":{"a":1,"a":2}})", R"({"a":2})", ""},
      {R"({"metadata":{"a":{"b":1,"b":[2]},"c":0,"a":{"b":3,"b":{"d":1,"d":4}}},)"
       R"("agent_run_id":"r"})",
       R"({"a":{"b":{"d":4}},"c":0})", ""},
      {R"({"agent_run_id":"r","metadata":[{"a":"x","a":null}]})", R"([{"a":null}])", ""},
      {R"(["r",{"k":true,"k":false}])", R"({"k":false})", ""},
      {R"({"agent_run_id":"r","metadata":{"a":1},"metadata":{"a":1}})", "",
       "duplicate field `metadata` at line 1 column 49"},
      {R"({"agent_run_id":"r","metadata":{"a":1,"a":2},"agent_run_id":"s"})", "",
       "duplicate field `agent_run_id` at line 1 column 59"},
  };
  for (const auto& c : cases) {
    // Has to read from text: going through parse would fold the repeated keys before the record
    // reader could see them.
    auto context = read_record_text<Context>(c.text);
    if (c.metadata.empty()) {
      ASSERT_FALSE(context) << c.text;
      EXPECT_EQ(context.error().json().display(), c.failure) << c.text;
      continue;
    }
    ASSERT_TRUE(context) << c.text << ": " << context.error().display();
    ASSERT_TRUE(context->metadata.has_value()) << c.text;
    EXPECT_EQ(write_json(*context->metadata), c.metadata) << c.text;
  }
}

// A record's metadata holds 123 levels, at the top of a record or five levels down (three lists,
// params and their context), read from text or from a value; one level more fails alike.
TEST(RecordTest, AFreeValueNestsAsDeepWhereverItSits) {
  using DeepDown = std::vector<std::vector<std::vector<WriteParams>>>;
  // The documents are built in memory and not with parse, since read_json_text stops after 127
  // levels and the deep form goes past that: three lists, the params and the context add 5 levels
  // around 123.
  auto context_with = [](Json metadata) {
    Json context = Json::object();
    context["agent_run_id"] = "r";
    context["metadata"] = std::move(metadata);
    return context;
  };
  auto deep_down = [&](Json metadata) {
    Json lists = Json::object();
    lists["path"] = "p";
    lists["content"] = "c";
    lists["context"] = context_with(std::move(metadata));
    // Json::array with one element wraps what was built so far in a new list. Three rounds match
    // the three vectors of DeepDown.
    for (int i = 0; i < 3; ++i) lists = Json::array({std::move(lists)});
    return lists;
  };
  // Each read gives the metadata it read.
  auto of_context = [](const Result<Context>& c) -> Result<Json> {
    if (!c) return std::unexpected(c.error());
    return c->metadata.value_or(Json());
  };
  auto of_deep_down = [](const Result<DeepDown>& d) -> Result<Json> {
    if (!d) return std::unexpected(d.error());
    return d->at(0).at(0).at(0).context.metadata.value_or(Json());
  };
  for (const int levels : {123, 124}) {
    const Json metadata = testing_support::nested_json(levels);
    // Holds both outcomes for one placement, so the checks below apply alike to the text and the
    // value route.
    struct Read {
      std::string where;
      Result<Json> from_text;
      Result<Json> from_value;
    };
    const Json top = context_with(metadata);
    const Json down = deep_down(metadata);
    const std::vector<Read> reads = {
        {"at the top", of_context(read_record_text<Context>(write_json(top))),
         of_context(read_record<Context>(top))},
        {"deep down", of_deep_down(read_record_text<DeepDown>(write_json(down))),
         of_deep_down(read_record<DeepDown>(down))},
    };
    for (const Read& read : reads) {
      const std::string where = std::to_string(levels) + " levels " + read.where;
      if (levels == 123) {
        ASSERT_TRUE(read.from_text) << where << ": " << read.from_text.error().display();
        EXPECT_EQ(*read.from_text, metadata) << where;
        ASSERT_TRUE(read.from_value) << where << ": " << read.from_value.error().display();
        EXPECT_EQ(*read.from_value, metadata) << where;
        continue;
      }
      ASSERT_FALSE(read.from_text) << where;
      // Only the start is compared, because the column depends on how much text surrounds the
      // metadata. The value route has no position, so its message is compared whole.
      EXPECT_TRUE(read.from_text.error().json().display().starts_with(
          "recursion limit exceeded at line 1 column "))
          << where << ": " << read.from_text.error().display();
      ASSERT_FALSE(read.from_value) << where;
      EXPECT_EQ(read.from_value.error().json().display(), "recursion limit exceeded") << where;
    }
  }
}

TEST(RecordTest, TextFailuresCarryTheirPosition) {
  // A repeated key is reported at its closing quote (column 34 in the first case), a missing field
  // at the closing brace. A surplus array element gives "trailing characters" here, where the
  // value route gives "invalid length 3". The unknown member "x" may hold repeated keys inside,
  // but may not itself be repeated.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"agent_run_id":"r","agent_run_id":"s"})",
       "duplicate field `agent_run_id` at line 1 column 34"},
      {R"({"metadata":1})", "missing field `agent_run_id` at line 1 column 14"},
      {"{\n  \"metadata\": 1\n}", "missing field `agent_run_id` at line 3 column 1"},
      {"[]",
       "invalid length 0, expected struct ExecutionContext with 2 elements at line 1 column 2"},
      {R"(["r",null,3])", "trailing characters at line 1 column 11"},
      {R"({"agent_run_id":5})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"({"agent_run_id":"r","metadata":{"a":1,"a":2}})", "ok"},
      {R"({"agent_run_id":"r","x":{"a":1,"a":2}})", "ok"},
      {R"({"x":1,"agent_run_id":"r","x":2})", "duplicate field `x` at line 1 column 29"},
      {R"({"agent_run_id":"r"} x)", "trailing characters at line 1 column 22"},
      {R"({"agent_run_id":"r",})", "trailing comma at line 1 column 21"},
      {"5", "invalid type: integer `5`, expected struct ExecutionContext at line 1 column 1"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(text_failure_of<Context>(text), message) << text;
  }

  const std::vector<std::pair<std::string, std::string>> kinds = {
      {everything_with("small", "70000"), "invalid value: integer `70000`, expected u16"},
      {everything_with("mood", "\"Calm\""),
       "unknown variant `Calm`, expected one of `calm`, `busy`, `gone`"},
      {everything_with("stamp", "\"x\""), "bad stamp"},
      {everything_with("nested", "{}"), "missing field `agent_run_id`"},
      {everything_with("contexts", R"([["a"],{}])"), "missing field `agent_run_id`"},
      {everything_with("list", "[1,-2]"), "invalid value: integer `-2`, expected u32"},
      {everything_with("level", R"({"low":1})"), "invalid type: integer `1`, expected unit"},
  };
  for (const auto& [text, message] : kinds) {
    const std::string failure = text_failure_of<Everything>(text);
    // Compares the message without its position, since the column shifts with the sorted text
    // around the replaced member.
    EXPECT_EQ(failure.substr(0, message.size()), message) << text;
    EXPECT_NE(failure.find(" at line 1 column "), std::string::npos) << failure;
  }
  // The failure is stamped right after the member that caused it.
  const std::string text = R"({"small":70000,"text":"t"})";
  // 70000 covers columns 10 to 14, so the failure sits on its last digit. It also comes before the
  // many missing fields, which are only looked for once the object ends.
  EXPECT_EQ(text_failure_of<Everything>(text),
            "invalid value: integer `70000`, expected u16 at line 1 column 14");
  EXPECT_EQ(text_failure_of<Everything>(R"({"mood":"Calm"})"),
            "unknown variant `Calm`, expected one of `calm`, `busy`, `gone` at line 1 column 14");
  // A map member with declared value types refuses repeated keys as a record does, unlike a free
  // Json, which keeps the last.
  EXPECT_EQ(text_failure_of<Everything>(R"({"flags":{"a":true,"a":false}})"),
            "duplicate field `a` at line 1 column 22");
  // The one-key enum form is accepted, so the read gets to the closing brace at column 22 and
  // reports `text`, the first field in the list.
  EXPECT_EQ(text_failure_of<Everything>(R"({"mood":{"busy":null}})"),
            "missing field `text` at line 1 column 22");
}

// Taking a text out of the params leaves them reading as before: the same failure, or the same
// record with that field empty, whichever form the params take.
TEST(RecordTest, ATakenTextLeavesTheRestReadingAsBefore) {
  // The text is taken even when another field is wrong: with "path":7 the call returns "big", and
  // both reads then fail. Where content is missing, isn't a string, or the params are neither
  // object nor array, the result is empty and the failure stays the same.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"path":"a","content":"big","context":{"agent_run_id":"r"}})", "big"},
      {R"(["a","big",{"agent_run_id":"r"}])", "big"},
      {R"({"path":"a","content":"","context":["r"]})", ""},
      {R"({"path":7,"content":"big","context":["r"]})", "big"},
      {R"({"content":7,"path":"a","context":["r"]})", ""},
      {R"({"path":"a","context":["r"]})", ""},
      {R"(["a"])", ""},
      {R"(["a",["big"],["r"]])", ""},
      {R"("big")", ""},
      {"null", ""},
  };
  for (const auto& [text, taken] : cases) {
    const Json original = parse(text);
    // Works on a copy, since the call changes its argument and the untouched original is needed
    // for comparison.
    Json params = original;
    // The extra parentheses keep the macro from splitting its arguments at the comma between the
    // template arguments.
    EXPECT_EQ((take_text_field<WriteParams, &WriteParams::content>(params)), taken) << text;
    const auto before = read_record<WriteParams>(original);
    const auto after = read_record<WriteParams>(params);
    // ASSERT stops here when the outcomes differ, so the code below can use both errors or both
    // records.
    ASSERT_EQ(before.has_value(), after.has_value()) << text;
    if (!before) {
      EXPECT_EQ(after.error().display(), before.error().display()) << text;
      continue;
    }
    EXPECT_EQ(after->path, before->path) << text;
    EXPECT_EQ(after->content, "") << text;
    EXPECT_EQ(after->context, before->context) << text;
    // Ties the taken text to what an ordinary read would have put in the field.
    EXPECT_EQ(before->content, taken) << text;
  }
}

}  // namespace
}  // namespace zv
