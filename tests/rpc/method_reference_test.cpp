// The method reference in docs/methods.md names every method of the dispatcher's table, once,
// and no other: a method added, renamed or removed without its row fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "rpc/handler.hpp"

namespace zv {
namespace {

// The method of each table row of the reference's "## Methods" section (a row's first cell is
// the method name in backquotes), with the number of rows that name it.
std::map<std::string, int> documented_methods(const std::filesystem::path& reference) {
  std::ifstream in(reference);
  EXPECT_TRUE(in) << "cannot read " << reference;
  static const std::regex row(R"(^\| `([A-Za-z_]+)` \|)");
  std::map<std::string, int> rows;
  bool in_methods = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) in_methods = line == "## Methods";
    std::smatch m;
    if (in_methods && std::regex_search(line, m, row)) ++rows[m[1].str()];
  }
  return rows;
}

TEST(MethodReference, ListsEveryMethodOfTheTableOnceAndNoOther) {
  const std::map<std::string, int> rows =
      documented_methods(std::filesystem::path(ZV_SOURCE_DIR) / "docs" / "methods.md");
  std::set<std::string> table;
  for (const auto& entry : RpcHandler::method_table()) {
    table.emplace(entry.name);
    EXPECT_TRUE(rows.contains(std::string(entry.name)))
        << entry.name << " (" << entry.group << ") has no row in docs/methods.md";
  }
  for (const auto& [name, count] : rows) {
    EXPECT_TRUE(table.contains(name)) << name << " is documented but is no method";
    EXPECT_EQ(count, 1) << name << " has " << count << " rows";
  }
}

}  // namespace
}  // namespace zv
