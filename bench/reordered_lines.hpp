// The text of a lock file before and after it was sorted: `count` short distinct lines in a
// random order, and the same lines in order. A line diff between them has nearly nothing in
// common to keep, the case where an unbounded search costs quadratic time.
#pragma once

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace zv::bench {

struct ReorderedText {
  std::string shuffled;
  std::string sorted;
};

inline ReorderedText reordered_lines(int count) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(count));
  char line[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "dep-%06d\n", i);
    lines.emplace_back(line);
  }
  ReorderedText text;
  for (const auto& l : lines) text.sorted += l;
  std::mt19937 rng(static_cast<unsigned>(count));
  std::shuffle(lines.begin(), lines.end(), rng);
  for (const auto& l : lines) text.shuffled += l;
  return text;
}

}  // namespace zv::bench
