// The member names of a JSON object in the order the value holds them (sorted), for checking the
// shape of an answer.
#pragma once

#include <string>
#include <vector>

#include "json/json.hpp"

namespace zv::testing_support {

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace zv::testing_support
