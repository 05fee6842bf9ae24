// Pairs of texts whose line diff is far from a few edits: the same lines reordered, reversed,
// interleaved or drawn from a handful of repeated lines. Their diffs need far more search rounds
// than the line diff's cost bound allows, so the bounded search decides where to split; the
// printers' tests apply those diffs back to check that they still turn the old text into the new.
// Every line ends in a line feed or a CRLF, except where a case says otherwise, and no line ends
// in a lone carriage return.
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace zv::testing_support {

struct TextPair {
  const char* name;
  std::string old_text;
  std::string new_text;
};

inline std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

// `count` distinct lines, each ending in `terminator`.
inline std::vector<std::string> distinct_lines(int count, const std::string& terminator = "\n") {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back("entry-" + std::to_string(i) + terminator);
  return lines;
}

inline std::vector<TextPair> far_apart_text_pairs() {
  std::mt19937 rng(2024);
  std::vector<TextPair> pairs;

  auto lines = distinct_lines(1500);
  auto shuffled = lines;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  pairs.push_back({"shuffled distinct lines", joined_lines(lines), joined_lines(shuffled)});
  pairs.push_back({"shuffled lines sorted", joined_lines(shuffled), joined_lines(lines)});

  auto reversed = lines;
  std::reverse(reversed.begin(), reversed.end());
  pairs.push_back({"reversed lines", joined_lines(lines), joined_lines(reversed)});

  std::vector<std::string> interleaved;
  for (std::size_t i = 0; i < lines.size() / 2; ++i) {
    interleaved.push_back(lines[i]);
    interleaved.push_back(lines[i + lines.size() / 2]);
  }
  pairs.push_back({"halves interleaved", joined_lines(lines), joined_lines(interleaved)});

  const auto half = static_cast<long>(lines.size() / 2);
  std::vector<std::string> swapped(lines.begin() + half, lines.end());
  swapped.insert(swapped.end(), lines.begin(), lines.begin() + half);
  pairs.push_back({"halves swapped", joined_lines(lines), joined_lines(swapped)});

  // Source-like lines that repeat many times, in two independent random orders, and a shuffled
  // copy of the first order.
  const std::vector<std::string> common = {"{\n",        "}\n",      "\n",         "  return 0;\n",
                                           "  int i;\n", "  i++;\n", "// note\n",  "#include <a>\n",
                                           "  break;\n", "else\n",   "  x = y;\n", "end\n"};
  std::vector<std::string> repeated_a, repeated_b;
  for (int i = 0; i < 1500; ++i) {
    repeated_a.push_back(common[rng() % common.size()]);
    repeated_b.push_back(common[rng() % common.size()]);
  }
  pairs.push_back(
      {"repeated lines in two random orders", joined_lines(repeated_a), joined_lines(repeated_b)});
  auto repeated_shuffled = repeated_a;
  std::shuffle(repeated_shuffled.begin(), repeated_shuffled.end(), rng);
  pairs.push_back(
      {"repeated lines shuffled", joined_lines(repeated_a), joined_lines(repeated_shuffled)});

  // Reordered with lines of one side only mixed in (left out of the search), and a new text
  // whose last line has no terminator.
  std::vector<std::string> mixed;
  for (std::size_t i = 0; i < shuffled.size(); ++i) {
    mixed.push_back(shuffled[i]);
    if (i % 7 == 0) mixed.push_back("added-" + std::to_string(i) + "\n");
  }
  mixed.back().pop_back();
  pairs.push_back(
      {"shuffled with added lines and no final newline", joined_lines(lines), joined_lines(mixed)});

  auto crlf = distinct_lines(1000, "\r\n");
  auto crlf_shuffled = crlf;
  std::shuffle(crlf_shuffled.begin(), crlf_shuffled.end(), rng);
  pairs.push_back({"shuffled CRLF lines", joined_lines(crlf), joined_lines(crlf_shuffled)});
  return pairs;
}

}  // namespace zv::testing_support
