// The line diff as it was before its search got a cost bound: the exact middle-snake
// divide-and-conquer over the lines both sides share, with no limit. Kept only as the reference
// the bounded search must equal wherever its bound is not reached.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shadow_git/line_diff.hpp"

namespace zv::line_diff::unbounded {

using Id = std::uint32_t;
using Match = std::pair<std::size_t, std::size_t>;

// A view that owns nothing, so the vector behind it must outlive it. origin is the place of
// data[0] in the full sequence: sub(2, 3) of a slice with origin 4 has origin 6, so matches found
// deep in the recursion still carry full positions.
struct Slice {
  const Id* data;
  std::size_t size;
  std::size_t origin;

  Id operator[](std::size_t i) const { return data[i]; }
  Slice sub(std::size_t from, std::size_t count) const {
    return Slice{data + from, count, origin + from};
  }
};

// Searches from both ends at once and returns a point where the two searches meet. Both arrays
// hold the farthest x reached on each diagonal k = x - y, with -1 for one not reached; the reverse
// search counts x and y from the ends.
inline Match find_split(Slice a, Slice b) {
  const auto n = static_cast<long>(a.size);
  const auto m = static_cast<long>(b.size);
  const long max_d = (n + m + 1) / 2;
  // Shifts diagonals, which can be negative, to array indexes. For n = 3 and m = 2, max_d is 3,
  // offset 4 and length 9, so diagonals -4 to 4 fit.
  const long offset = max_d + 1;
  const long length = 2 * max_d + 3;
  std::vector<long> forward(length, -1);
  std::vector<long> reverse(length, -1);
  // Makes round 0 start at x = 0: there k equals -d, so x is read from diagonal 1.
  forward[offset + 1] = 0;
  reverse[offset + 1] = 0;
  const long delta = n - m;
  // The length of an edit path has the parity of delta, so an odd delta lets the searches meet in
  // the forward pass and an even one in the reverse pass.
  const bool check_in_forward = (delta % 2 != 0);
  long k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
  for (long d = 0; d < max_d; ++d) {
    for (long k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
      const long k1_at = offset + k1;
      // Steps down from diagonal k + 1, keeping x, or right from k - 1, adding one to x, whichever
      // gets farther.
      long x1 = (k1 == -d || (k1 != d && forward[k1_at - 1] < forward[k1_at + 1]))
                    ? forward[k1_at + 1]
                    : forward[k1_at - 1] + 1;
      long y1 = x1 - k1;
      while (x1 < n && y1 < m && a[x1] == b[y1]) ++x1, ++y1;
      forward[k1_at] = x1;
      if (x1 > n) {
        // This diagonal has left the grid, so later rounds skip it; steps of two keep the parity
        // of k.
        k1_end += 2;
      } else if (y1 > m) {
        k1_start += 2;
      } else if (check_in_forward) {
        // Forward diagonal k1 is reverse diagonal delta - k1. With n = 3, x1 = 2 and a reverse x
        // of 1 meet, since 2 >= 3 - 1.
        const long k2_at = offset + delta - k1;
        if (k2_at >= 0 && k2_at < length && reverse[k2_at] != -1 && x1 >= n - reverse[k2_at]) {
          return {x1, y1};
        }
      }
    }
    for (long k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
      const long k2_at = offset + k2;
      long x2 = (k2 == -d || (k2 != d && reverse[k2_at - 1] < reverse[k2_at + 1]))
                    ? reverse[k2_at + 1]
                    : reverse[k2_at - 1] + 1;
      long y2 = x2 - k2;
      while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) ++x2, ++y2;
      reverse[k2_at] = x2;
      if (x2 > n) {
        k2_end += 2;
      } else if (y2 > m) {
        k2_start += 2;
      } else if (!check_in_forward) {
        const long k1_at = offset + delta - k2;
        if (k1_at >= 0 && k1_at < length && forward[k1_at] != -1) {
          const long x1 = forward[k1_at];
          const long y1 = x1 - (k1_at - offset);
          if (x1 >= n - x2) return {x1, y1};
        }
      }
    }
  }
  // No meeting point: the caller takes this corner as "no split" and records no match between the
  // common ends.
  return {a.size, b.size};
}

// Appends matches in rising order on both sides, which edit_script_ids needs when it subtracts
// positions.
inline void collect_matches(Slice a, Slice b, std::vector<Match>& out) {
  std::size_t prefix = 0;
  while (prefix < a.size && prefix < b.size && a[prefix] == b[prefix]) {
    out.emplace_back(a.origin + prefix, b.origin + prefix);
    ++prefix;
  }
  std::size_t suffix = 0;
  // Bounded by what the prefix left, so no element is matched twice: for [x] and [x, x] the prefix
  // takes one and the suffix none.
  while (suffix < a.size - prefix && suffix < b.size - prefix &&
         a[a.size - 1 - suffix] == b[b.size - 1 - suffix]) {
    ++suffix;
  }
  const Slice mid_a = a.sub(prefix, a.size - prefix - suffix);
  const Slice mid_b = b.sub(prefix, b.size - prefix - suffix);
  if (mid_a.size > 0 && mid_b.size > 0) {
    const auto [x, y] = find_split(mid_a, mid_b);
    // A split at either corner would hand the same slices to the recursion again, without end.
    if (!(x == 0 && y == 0) && !(x == mid_a.size && y == mid_b.size)) {
      collect_matches(mid_a.sub(0, x), mid_b.sub(0, y), out);
      collect_matches(mid_a.sub(x, mid_a.size - x), mid_b.sub(y, mid_b.size - y), out);
    }
  }
  for (std::size_t k = suffix; k > 0; --k) {
    out.emplace_back(a.origin + a.size - k, b.origin + b.size - k);
  }
}

inline std::vector<Edit> edit_script_ids(const std::vector<Id>& old_ids,
                                         const std::vector<Id>& new_ids) {
  std::unordered_map<Id, Id> dense;
  const auto map_all = [&](const std::vector<Id>& in) {
    std::vector<Id> out;
    // Numbers ids from 0 in order of first sight, so they can index the flag vectors below: {70,
    // 5, 70} and {5, 9} become {0, 1, 0} and {1, 2}.
    for (const auto id : in) out.push_back(dense.try_emplace(id, Id(dense.size())).first->second);
    return out;
  };
  const auto a = map_all(old_ids);
  const auto b = map_all(new_ids);

  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  std::vector<std::uint8_t> in_a(dense.size(), 0), in_b(dense.size(), 0);
  for (std::size_t i = prefix; i < a.size() - suffix; ++i) in_a[a[i]] = 1;
  for (std::size_t i = prefix; i < b.size() - suffix; ++i) in_b[b[i]] = 1;
  std::vector<std::size_t> a_index, b_index;
  std::vector<Id> a_kept, b_kept;
  // Keeps only lines that the other middle part also holds, with their positions. In the example
  // above a keeps its 1 from position 1 and b its 1 from position 0.
  for (std::size_t i = prefix; i < a.size() - suffix; ++i) {
    if (in_b[a[i]]) a_index.push_back(i), a_kept.push_back(a[i]);
  }
  for (std::size_t i = prefix; i < b.size() - suffix; ++i) {
    if (in_a[b[i]]) b_index.push_back(i), b_kept.push_back(b[i]);
  }
  std::vector<Match> kept;
  collect_matches(Slice{a_kept.data(), a_kept.size(), 0}, Slice{b_kept.data(), b_kept.size(), 0},
                  kept);

  std::vector<Match> matches;
  for (std::size_t i = 0; i < prefix; ++i) matches.emplace_back(i, i);
  for (const auto& [x, y] : kept) matches.emplace_back(a_index[x], b_index[y]);
  for (std::size_t k = suffix; k > 0; --k) matches.emplace_back(a.size() - k, b.size() - k);

  std::vector<Edit> script;
  std::size_t at_a = 0, at_b = 0;
  // Writes the unmatched lines before a match, deletions first. The example has the one match (1,
  // 0) and gives Delete, Keep, Delete, Insert.
  const auto gap = [&](std::size_t to_a, std::size_t to_b) {
    script.insert(script.end(), to_a - at_a, Edit::Delete);
    script.insert(script.end(), to_b - at_b, Edit::Insert);
  };
  for (const auto& [x, y] : matches) {
    gap(x, y);
    script.push_back(Edit::Keep);
    at_a = x + 1;
    at_b = y + 1;
  }
  gap(a.size(), b.size());
  return script;
}

}  // namespace zv::line_diff::unbounded
