/*
 * Checks the order in which the dispatcher turns a request down and the error each refusal
 * carries: first the version, then the method name, then whether an optional group is installed.
 * The handlers are built without groups, so the replies examined here are all errors. The static
 * method table is tested for its own contents and then supplies the names for the last test.
 */
#include "rpc/handler.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace zv {
namespace {

// A dispatcher with no groups at all: enough for every check that comes before a call.
RpcHandler bare_handler() { return RpcHandler(nullptr, nullptr, nullptr, nullptr, nullptr); }

JsonRpcRequest request(std::string jsonrpc, std::string method, Json id = 1) {
  // Params stay null, which is enough for tests that look at the version, the name or the group.
  return JsonRpcRequest{std::move(jsonrpc), std::move(method), Json(), std::move(id)};
}

TEST(MethodTable, HoldsEachOfTheFiftyFourNamesOnceWithItsGroup) {
  const std::map<std::string, std::size_t> expected_counts = {
      {"FsMethods", 7},       {"CommandMethods", 6},    {"QueueMethods", 3},
      {"TimelineMethods", 5}, {"ZevirodevMethods", 12}, {"SnapshotMethods", 15},
      {"TraceMethods", 6}};
  std::map<std::string, std::size_t> counts;
  std::set<std::string> names;
  for (const auto& entry : RpcHandler::method_table()) {
    // insert reports false for a name already seen, so a duplicate fails at its own entry and not
    // just in the total.
    EXPECT_TRUE(names.insert(std::string(entry.name)).second) << entry.name;
    ++counts[std::string(entry.group)];
    // Snapshot names are lower camel case, every other name snake case.
    const bool camel = entry.group == "SnapshotMethods";
    // Both sides must agree: createSnapshot has no underscore and is in the snapshot group,
    // fs_read has one and is not. A one-word name in another group would fail.
    EXPECT_EQ(entry.name.find('_') == std::string_view::npos, camel) << entry.name;
  }
  // The group counts add up to the same total: 7 + 6 + 3 + 5 + 12 + 15 + 6 = 54.
  EXPECT_EQ(names.size(), 54u);
  EXPECT_EQ(counts, expected_counts);
}

TEST(RpcHandler, RejectsEveryVersionButExactlyTwoPointZeroBeforeLookingAtTheMethod) {
  const RpcHandler handler = bare_handler();
  for (std::string version : {"2.0 ", "2", "2.00", "1.0", "", " 2.0"}) {
    // One name is in the table and one is not. Both get -32600, where an unknown name under
    // version 2.0 gets -32601, so the version is checked first.
    for (std::string method : {"fs_read", "no_such_method"}) {
      auto response = handler.handle(request(version, method, "req-1"));
      ASSERT_TRUE(response.error) << version;
      EXPECT_EQ(response.error->code, -32600);
      EXPECT_EQ(response.error->message, "Invalid Request: jsonrpc must be '2.0'");
      EXPECT_EQ(response.id, Json("req-1"));
      EXPECT_FALSE(response.result);
    }
  }
}

TEST(RpcHandler, AnswersNamesOutsideTheTableWithMethodNotFoundEchoingTheName) {
  const RpcHandler handler = bare_handler();
  // Changed case, a missing or extra letter and a trailing space each miss, so names are matched
  // exactly, without trimming or folding.
  for (std::string name : {"FS_READ", "Fs_read", "createsnapshot", "CreateSnapshot", "add_commit",
                           "fsRead", "", "fs_rea", "fs_readx", "createSnapshot ", "ping"}) {
    auto response = handler.handle(request("2.0", name, 9));
    ASSERT_TRUE(response.error) << name;
    EXPECT_EQ(response.error->code, -32601) << name;
    EXPECT_EQ(response.error->message, "RPC error: -32601 - Method not found: " + name);
    EXPECT_EQ(response.id, Json(9));
  }
}

TEST(RpcHandler, AnswersWithNullIdWhenTheRequestHasNone) {
  // A null id in the request becomes an absent optional in the response, which is written out as
  // null again.
  auto response = bare_handler().handle(request("2.0", "nope", Json()));
  EXPECT_FALSE(response.id.has_value());
  EXPECT_EQ(response.to_line(),
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"RPC error: -32601 - "
            "Method not found: nope\"},\"id\":null}\n");
}

TEST(RpcHandler, OptionalGroupsThatAreNotInstalledAnswerNotConfigured) {
  const RpcHandler handler = bare_handler();
  for (const auto& entry : RpcHandler::method_table()) {
    auto response = handler.handle(request("2.0", std::string(entry.name)));
    ASSERT_TRUE(response.error) << entry.name;
    // Every listed name is found, whatever its group.
    EXPECT_NE(response.error->code, -32601) << entry.name;
    // For the other groups the test pins just that the name was found, since their replies depend
    // on the group.
    if (entry.group == "SnapshotMethods") {
      EXPECT_EQ(response.error->code, -32600);
      EXPECT_EQ(response.error->message, "Invalid operation: Snapshot methods not configured");
    } else if (entry.group == "TraceMethods") {
      EXPECT_EQ(response.error->code, -32600);
      EXPECT_EQ(response.error->message, "Invalid operation: Trace methods not configured");
    }
  }
}

}  // namespace
}  // namespace zv
