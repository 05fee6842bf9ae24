// A JSON value nested a given number of levels deep, for checking depth limits.
#pragma once

#include <utility>

#include "json/json.hpp"

namespace zv::testing_support {

// `levels` arrays and objects in turn around a string; 0 gives the string alone.
inline Json nested_json(int levels) {
  Json value = "leaf";
  for (int i = 0; i < levels; ++i) {
    Json outer = i % 2 == 0 ? Json::array() : Json::object();
    if (outer.is_array()) {
      outer.push_back(std::move(value));
    } else {
      outer["k"] = std::move(value);
    }
    value = std::move(outer);
  }
  return value;
}

}  // namespace zv::testing_support
