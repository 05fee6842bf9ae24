/*
 * Checks how responses and notifications are written as lines of JSON, and how a ZevirodevError
 * becomes the error part of a response. Whole lines are compared, so member order, spacing and the
 * closing newline are all part of what is fixed.
 */
#include "rpc/messages.hpp"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(JsonRpcMessages, WriteCompactLinesWithMembersInProtocolOrder) {
  struct Case {
    std::string name;
    std::string line;
    std::string expected;
  };
  // The keys are given as b, a and come out as a, b. The envelope is not sorted that way: jsonrpc
  // stays first and id last.
  const Json object_id = Json::parse(R"({"b":1,"a":[true,null]})");
  // A null result and an absent id are both still written as null, whereas absent error data
  // leaves no member at all.
  const Case cases[] = {
      {"null result is kept", JsonRpcResponse::success(Json(7), Json()).to_line(),
       R"({"jsonrpc":"2.0","result":null,"id":7})"},
      {"number result", JsonRpcResponse::success(Json("x"), Json(42)).to_line(),
       R"({"jsonrpc":"2.0","result":42,"id":"x"})"},
      {"array result, absent id",
       JsonRpcResponse::success(std::nullopt, Json::array({1, "a"})).to_line(),
       R"({"jsonrpc":"2.0","result":[1,"a"],"id":null})"},
      {"object id sorted", JsonRpcResponse::success(object_id, Json::object()).to_line(),
       R"({"jsonrpc":"2.0","result":{},"id":{"a":[true,null],"b":1}})"},
      {"error without data", JsonRpcResponse::error_response(Json(1), -32600, "bad").to_line(),
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"bad"},"id":1})"},
      {"message escapes", JsonRpcResponse::error_response(Json(1), 5, "a\"b\n").to_line(),
       R"({"jsonrpc":"2.0","error":{"code":5,"message":"a\"b\n"},"id":1})"},
      {"notification",
       JsonRpcNotification::create("execution.exit", Json{{"z", 1}, {"a", nullptr}}).to_line(),
       R"({"jsonrpc":"2.0","method":"execution.exit","params":{"a":null,"z":1}})"},
  };
  // In the raw strings \n is a backslash and a letter, so a newline inside a message stays escaped
  // and the one added here is the line's sole real newline.
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected + "\n") << c.name;
}

TEST(JsonRpcMessages, FromErrorTakesTheVariantCodeAndDisplayText) {
  struct Case {
    ZevirodevError error;
    std::int64_t code;
    std::string message;
  };
  // Rpc passes its own code through, while the other variants bring a fixed one. An empty queue
  // message still keeps its prefix.
  const Case cases[] = {
      {ZevirodevError::SlotTimeout(5000), -32011, "Mutation slot timeout after 5000ms"},
      {ZevirodevError::Rpc(-32601, "Method not found: x"), -32601,
       "RPC error: -32601 - Method not found: x"},
      {ZevirodevError::Json(JsonError::plain("missing field `path`")), -32700,
       "JSON error: missing field `path`"},
      {ZevirodevError::Queue(""), -32050, "Queue error: "},
  };
  for (const auto& c : cases) {
    auto response = JsonRpcResponse::from_error(Json(3), c.error);
    ASSERT_TRUE(response.error);
    EXPECT_FALSE(response.result);
    EXPECT_EQ(response.error->code, c.code);
    EXPECT_EQ(response.error->message, c.message);
    EXPECT_FALSE(response.error->data);
  }
}

}  // namespace
}  // namespace zv
