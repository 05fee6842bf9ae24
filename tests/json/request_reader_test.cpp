/*
 * Pins down how one JSON-RPC request line is read: which lines are accepted, what the request then
 * holds, and the exact message, line and column of a refusal. Rejected lines go through
 * failure_of, which turns the outcome of read_request_line into one string to compare. Accepted
 * lines are compared through write_json, so params and id are checked in their written form. The
 * nesting tests build input with nested_params, and the columns they expect depend on the length
 * of its fixed prefix.
 */
#include "json/request_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/writer.hpp"

namespace zv {
namespace {

// Gives the displayed error, or "read: " and the method when the line was accepted. No expected
// text in this file starts with "read: ", so a line accepted by mistake shows up as a mismatch
// that names what was read.
std::string failure_of(std::string_view line) {
  auto request = read_request_line(line);
  if (request) return "read: " + request->method;
  return request.error().display();
}

// The brackets are left open; a caller that wants a complete line adds the closing ones and the
// final brace. The text before the first bracket is 49 bytes long, so bracket n stands at column
// 49 + n, and changing the prefix shifts the columns expected below.
std::string nested_params(int brackets) {
  return R"({"jsonrpc":"2.0","method":"nope","id":1,"params":)" + std::string(brackets, '[');
}

TEST(RequestReaderTest, MessagesOfRejectedLines) {
  // A type failure is stamped at the last byte of a scalar, but at the byte before the opening one
  // of a list or map: 2.0 after the 11 bytes of {"jsonrpc": ends at column 14, while a map in that
  // place gives column 11. A duplicate key is stamped at the byte before its colon, so a space
  // there moves 38 to 39. A newline restarts the column, as in the last row. An array of two
  // elements reports length 3, as one of three does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The documented examples.
      {"hello", "expected value at line 1 column 1"},
      {R"({"jsonrpc":"2.0",)", "EOF while parsing a value at line 1 column 17"},
      {R"({"jsonrpc":"2.0")", "EOF while parsing an object at line 1 column 16"},
      {R"("method":"x","id":1})",
       R"(invalid type: string "method", expected struct JsonRpcRequest at line 1 column 8)"},
      {R"({"jsonrpc":2.0,"method":"x","id":1})",
       "invalid type: floating point `2.0`, expected a string at line 1 column 14"},
      {R"({"id":1})", "missing field `jsonrpc` at line 1 column 8"},
      {R"({"jsonrpc":"2.0","id":1})", "missing field `method` at line 1 column 24"},
      {R"({"jsonrpc":"2.0","method":"a","method":"b","id":1})",
       "duplicate field `method` at line 1 column 38"},
      {R"({"jsonrpc":"2.0","method":"a","method" :"b","id":1})",
       "duplicate field `method` at line 1 column 39"},
      {R"(["2.0","nope",null])",
       "invalid length 3, expected struct JsonRpcRequest with 4 elements at line 1 column 19"},
      {"[]", "invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 column 2"},
      {R"([{"jsonrpc":"2.0","method":"nope","id":1}])",
       "invalid type: map, expected a string at line 1 column 1"},
      {R"(["2.0","nope",null,7,8])", "trailing characters at line 1 column 22"},
      {R"({"jsonrpc":"2.0","method":"nope","id":1} x)", "trailing characters at line 1 column 42"},
      {R"({"jsonrpc":"2.0","method":"x" "id":1})", "expected `,` or `}` at line 1 column 31"},
      {R"({"jsonrpc":"2.0","method":"x","id":01})", "invalid number at line 1 column 37"},
      {R"({"jsonrpc":"2.0","method":[1],"id":1})",
       "invalid type: sequence, expected a string at line 1 column 26"},
      {R"(  {"id":1})", "missing field `jsonrpc` at line 1 column 10"},
      {nested_params(128), "recursion limit exceeded at line 1 column 176"},

      // Scalars at the top are consumed whole before the type failure.
      {"42", "invalid type: integer `42`, expected struct JsonRpcRequest at line 1 column 2"},
      {"null", "invalid type: null, expected struct JsonRpcRequest at line 1 column 4"},
      {R"("hi")",
       R"(invalid type: string "hi", expected struct JsonRpcRequest at line 1 column 4)"},
      {"-5", "invalid type: integer `-5`, expected struct JsonRpcRequest at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct JsonRpcRequest at line 1 column 4"},

      // Syntax situations, one row each.
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"jsonrpc":"2.0","method":"x","id":nul})", "expected ident at line 1 column 39"},
      {R"({"jsonrpc":"2.0","method":"x","id":tru)",
       "EOF while parsing a value at line 1 column 38"},
      {R"({"jsonrpc":"2.0","method":"x","id":-x})", "invalid number at line 1 column 37"},
      {R"({"jsonrpc":"2.0","method":"x","id":-)", "EOF while parsing a value at line 1 column 36"},
      {R"({"jsonrpc":"2.0","method":"x","id":1ex})", "invalid number at line 1 column 38"},
      {R"({"jsonrpc":"2.0","method":"x","id":1e+)",
       "EOF while parsing a value at line 1 column 38"},
      {R"({"jsonrpc":"2.0","method":"x","id":1.})", "invalid number at line 1 column 38"},
      {R"({"jsonrpc":"2.0","method":"x","id":1.)", "EOF while parsing a value at line 1 column 37"},
      {R"({"jsonrpc":"2.0","method":"x","id":1e400})", "number out of range at line 1 column 40"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 29"},
      {R"({"jsonrpc":"2.0","method":"ab)", "EOF while parsing a string at line 1 column 29"},
      {R"({"jsonrpc":"2.0","method":"a\u00)", "EOF while parsing a string at line 1 column 32"},
      {R"({"jsonrpc":"2.0","method":"a\q"})", "invalid escape at line 1 column 30"},
      {R"({"jsonrpc":"2.0","method":"a\u0g41"})", "invalid escape at line 1 column 34"},
      {R"({"jsonrpc":"2.0","method":"\uDC00"})",
       "lone leading surrogate in hex escape at line 1 column 33"},
      {R"({"jsonrpc":"2.0","method":"\uD800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 39"},
      {R"({"jsonrpc":"2.0","method":"\uD800x"})",
       "unexpected end of hex escape at line 1 column 34"},
      {R"({1})", "key must be a string at line 1 column 2"},
      {R"({)", "EOF while parsing an object at line 1 column 1"},
      {R"({"jsonrpc":"2.0", })", "trailing comma at line 1 column 19"},
      {R"({"jsonrpc":"2.0",1})", "key must be a string at line 1 column 18"},
      {R"({"jsonrpc" "2.0"})", "expected `:` at line 1 column 12"},
      {R"({"jsonrpc")", "EOF while parsing an object at line 1 column 10"},
      {R"({"jsonrpc":"2.0","method":"x","params":[)",
       "EOF while parsing a list at line 1 column 40"},
      {R"({"jsonrpc":"2.0","method":"x","params":[1,])", "trailing comma at line 1 column 43"},
      {R"({"jsonrpc":"2.0","method":"x","params":[1,)",
       "EOF while parsing a value at line 1 column 42"},
      {R"({"jsonrpc":"2.0","method":"x","params":[1 2])",
       "expected `,` or `]` at line 1 column 43"},
      {R"({"jsonrpc":"2.0","method":"x","params":[1)",
       "EOF while parsing a list at line 1 column 41"},
      {R"(["2.0","m",null,7,])", "trailing comma at line 1 column 19"},

      // Semantic failures of the object and array forms.
      {R"({})", "missing field `jsonrpc` at line 1 column 2"},
      {R"({"method":"x"})", "missing field `jsonrpc` at line 1 column 14"},
      {R"({"jsonrpc":"2.0","method":"x","id":null,"id":1})",
       "duplicate field `id` at line 1 column 44"},
      {R"({"params":1,"params":2})", "duplicate field `params` at line 1 column 20"},
      {R"({"jsonrpc":"2.0","jsonrpc":"2.0"})", "duplicate field `jsonrpc` at line 1 column 26"},
      {R"({"jsonrpc":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"jsonrpc":{"a":1}})", "invalid type: map, expected a string at line 1 column 11"},
      {R"(["2.0"])",
       "invalid length 1, expected struct JsonRpcRequest with 4 elements at line 1 column 7"},
      {R"(["2.0","m"])",
       "invalid length 3, expected struct JsonRpcRequest with 4 elements at line 1 column 11"},
      {R"([2,"m",null,1])", "invalid type: integer `2`, expected a string at line 1 column 2"},
      {R"(["2.0", 5 ,null,1])", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"[1]\n", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"{\"a\":1,\n\"jsonrpc\":1}",
       "invalid type: integer `1`, expected a string at line 2 column 11"},
  };
  for (const auto& [line, message] : cases) {
    EXPECT_EQ(failure_of(line), message) << line;
  }
}

TEST(RequestReaderTest, SkippedMembersAreCheckedForSyntaxOnly) {
  // Members the request does not know follow other rules than the ones it reads, so the same
  // mistake can have another message or column. [1,] gives "expected value" here but "trailing
  // comma" in params, and a raw tab is stamped one byte early, while in method it is stamped on
  // itself, at column 29.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A raw tab in a skipped string is stamped at the byte before it.
      {"{\"x\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":"\u12"})", "invalid escape at line 1 column 12"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"x":nul})", "expected ident at line 1 column 9"},
  };
  for (const auto& [line, message] : cases) {
    EXPECT_EQ(failure_of(line), message) << line;
  }
  // Surrogates are not checked, and any depth is skipped.
  auto lone = read_request_line(R"({"x":"\uDC00","jsonrpc":"2.0","method":"m"})");
  ASSERT_TRUE(lone) << lone.error().display();
  // 200000 levels are far beyond the 127 allowed for values that are read. Skipping with one
  // nested call per level could run out of stack here.
  const std::string deep = R"({"jsonrpc":"2.0","method":"m","x":)" + std::string(200000, '[') +
                           std::string(200000, ']') + "}";
  auto skipped = read_request_line(deep);
  ASSERT_TRUE(skipped) << skipped.error().display();
  EXPECT_EQ(skipped->method, "m");
}

TEST(RequestReaderTest, NestingDepthOfReadValues) {
  // A line holds 127 levels, the request object being the first: exactly the four around a trace
  // record's details and the 123 of a free value.
  std::string accepted = nested_params(126) + std::string(126, ']') + "}";
  // 126 arrays inside the request object make 127 levels, the deepest line that is accepted.
  auto ok = read_request_line(accepted);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(ok->params.is_array());
  // One array more is refused although the line is complete. The request object is level 1, so
  // bracket 127 is level 128, and 49 + 127 gives column 176. The unclosed line of 128 brackets in
  // the first table stops at the same place.
  EXPECT_EQ(failure_of(nested_params(127) + std::string(127, ']') + "}"),
            "recursion limit exceeded at line 1 column 176");
  // The id counts the same way as params.
  std::string deep_id = R"({"jsonrpc":"2.0","method":"m","id":)" + std::string(128, '[');
  // Here 35 bytes come before the first bracket, so bracket 127 stands at column 35 + 127 = 162.
  EXPECT_EQ(failure_of(deep_id), "recursion limit exceeded at line 1 column 162");
}

TEST(RequestReaderTest, ALineThatIsNotUtf8FailsAtItsFirstBadByte) {
  EXPECT_EQ(failure_of("\xff"), "not valid UTF-8 at line 1 column 1");
  // An encoded surrogate is not UTF-8 either.
  EXPECT_EQ(failure_of("{\"jsonrpc\":\"2.0\",\"method\":\"\xed\xa0\x80\",\"id\":1}"),
            "not valid UTF-8 at line 1 column 28");
}

TEST(RequestReaderTest, ReadsObjectAndArrayForms) {
  // params and id hold the text write_json gives for the value. An absent member and a null one
  // both come out as "null", so these rows do not tell them apart.
  struct Case {
    std::string line;
    std::string method;
    std::string params;
    std::string id;
  };
  // Repeated keys inside params keep the last value, though a repeated member of the request
  // itself is an error. The written form sorts keys and shows which kind of number was kept: 1e2
  // becomes 100.0, -0 becomes -0.0, and 18446744073709551615, the largest unsigned 64-bit value,
  // stays an integer while one more becomes a floating point number.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"fs_exists","params":{"path":"a"},"id":7})", "fs_exists",
       R"({"path":"a"})", "7"},
      {R"({"method":"m","jsonrpc":"2.0"})", "m", "null", "null"},
      {R"({"jsonrpc":"2.0","method":"m","id":null})", "m", "null", "null"},
      {R"({"jsonrpc":"2.0","method":"m","id":"abc"})", "m", "null", R"("abc")"},
      {R"({"jsonrpc":"2.0","method":"m","id":{"b":1e2,"a":-1}})", "m", "null",
       R"({"a":-1,"b":100.0})"},
      {R"({"jsonrpc":"2.0","method":"m","extra":[1,{"deep":[]}],"id":1})", "m", "null", "1"},
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"a":2}})", "m", R"({"a":2})", "null"},
      {R"({"jsonrpc":"2\u002e0","method":"\u0070ing"})", "ping", "null", "null"},
      {R"(["2.0","ping",null,7])", "ping", "null", "7"},
      {R"(["2.0","ping",[1,2],"x"] )", "ping", "[1,2]", R"("x")"},
      {" \t{\"jsonrpc\":\"2.0\",\"method\":\"m\"}\r\n ", "m", "null", "null"},
      {R"({"jsonrpc":"2.0","method":"m","params":[-0,18446744073709551615,-9223372036854775808,18446744073709551616]})",
       "m", "[-0.0,18446744073709551615,-9223372036854775808,1.8446744073709552e19]", "null"},
  };
  for (const auto& c : cases) {
    auto request = read_request_line(c.line);
    // A refused row ends the whole test, because the checks after it dereference the result.
    ASSERT_TRUE(request) << c.line << ": " << request.error().display();
    EXPECT_EQ(request->jsonrpc.size() > 0, true) << c.line;
    EXPECT_EQ(request->method, c.method) << c.line;
    // Comparing texts also catches an integer that became a floating point number, such as 100
    // against 100.0, which can compare equal as values.
    EXPECT_EQ(write_json(request->params), c.params) << c.line;
    EXPECT_EQ(write_json(request->id), c.id) << c.line;
  }
}

TEST(RequestReaderTest, LongStringMemberIsReadWhole) {
  const std::string content(5 * 1024 * 1024, 'x');
  const std::string line =
      R"({"jsonrpc":"2.0","method":"fs_write","params":{"content":")" + content + R"("},"id":1})";
  auto request = read_request_line(line);
  ASSERT_TRUE(request);
  // get_ref gives a reference into the parsed value, so measuring the 5 MiB string does not copy
  // it.
  EXPECT_EQ(request->params["content"].get_ref<const std::string&>().size(), content.size());
}

}  // namespace
}  // namespace zv
