#include "shadow_git/line_diff.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zv::line_diff {
namespace {

using Id = std::uint32_t;

// A point of the edit graph: x lines of the old side and y lines of the new side consumed.
struct Point {
  long x;
  long y;
};

// One or two points, first <= second on both sides, through which an edit path passes: the
// problem is cut into the parts before the first, between them and after the second.
struct Split {
  Point first;
  Point second;
  static Split at(Point p) { return {p, p}; }
};

// A part of the problem still to be solved: old lines [a_begin, a_end) against new lines
// [b_begin, b_end), as indices into the searched id arrays.
struct Box {
  std::size_t a_begin;
  std::size_t a_end;
  std::size_t b_begin;
  std::size_t b_end;
};

// The middle-snake search of the divide-and-conquer diff. Its two vectors of furthest reaching
// points are allocated once for the largest box and shared by every search; a search leaves
// them as it found them (all -1). Past `max_cost` rounds a search stops looking for where the
// forward and reverse paths meet and splits at the furthest points they reached, so one search
// costs at most about max_cost squared steps plus the snakes it follows.
class SplitSearch {
 public:
  SplitSearch(std::size_t largest_box, long max_cost)
      : forward_(largest_box + 4, -1), reverse_(largest_box + 4, -1), max_cost_(max_cost) {}

  // Where to cut a and b: where a shortest path's forward and reverse halves meet, or past the
  // cost bound the furthest points the searches reached. Both sides are non-empty and differ in
  // their first and last elements.
  Split split(const Id* a, long n, const Id* b, long m) {
    const long max_d = (n + m + 1) / 2;
    const long offset = max_d + 1;
    long rounds = 0;
    const Split at = search(a, n, b, m, max_d, offset, rounds);
    // Diagonals -rounds..rounds were written, and diagonal 1 was seeded.
    const long first = std::max(0L, offset - rounds - 1);
    const long last = std::min(2 * max_d + 3, offset + rounds + 2);
    std::fill(forward_.begin() + first, forward_.begin() + last, -1);
    std::fill(reverse_.begin() + first, reverse_.begin() + last, -1);
    return at;
  }

 private:
  Split search(const Id* a, long n, const Id* b, long m, long max_d, long offset, long& rounds) {
    const long length = 2 * max_d + 3;
    long* forward = forward_.data();
    long* reverse = reverse_.data();
    forward[offset + 1] = 0;
    reverse[offset + 1] = 0;
    const long delta = n - m;
    const bool check_in_forward = (delta % 2 != 0);
    long k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;

    for (long d = 0; d < max_d; ++d) {
      rounds = d + 1;
      for (long k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        const long k1_at = offset + k1;
        long x1 = (k1 == -d || (k1 != d && forward[k1_at - 1] < forward[k1_at + 1]))
                      ? forward[k1_at + 1]
                      : forward[k1_at - 1] + 1;
        long y1 = x1 - k1;
        while (x1 < n && y1 < m && a[x1] == b[y1]) {
          ++x1;
          ++y1;
        }
        forward[k1_at] = x1;
        if (x1 > n) {
          k1_end += 2;
        } else if (y1 > m) {
          k1_start += 2;
        } else if (check_in_forward) {
          const long k2_at = offset + delta - k1;
          if (k2_at >= 0 && k2_at < length && reverse[k2_at] != -1) {
            if (x1 >= n - reverse[k2_at]) return Split::at({x1, y1});
          }
        }
      }
      for (long k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        const long k2_at = offset + k2;
        long x2 = (k2 == -d || (k2 != d && reverse[k2_at - 1] < reverse[k2_at + 1]))
                      ? reverse[k2_at + 1]
                      : reverse[k2_at - 1] + 1;
        long y2 = x2 - k2;
        while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) {
          ++x2;
          ++y2;
        }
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
            if (x1 >= n - x2) return Split::at({x1, y1});
          }
        }
      }
      if (d + 1 >= max_cost_) {
        const auto furthest = furthest_points(n, m, d, offset, k1_start, k1_end, k2_start, k2_end);
        if (furthest) return *furthest;
      }
    }
    // Not reached for non-empty inputs: the two searches always meet within max_d rounds.
    return Split::at({n, m});
  }

  // After round d, the points where to split: the one the forward search reached furthest from
  // (0, 0) and the one the reverse search reached furthest from (n, m), both when the first lies
  // before the second, else the one that got further (the forward one on a tie). Corners are
  // left out, since splitting there would not shrink the problem.
  std::optional<Split> furthest_points(long n, long m, long d, long offset, long k1_start,
                                       long k1_end, long k2_start, long k2_end) const {
    const auto inner = [&](long x, long y) {
      return x >= 0 && y >= 0 && x <= n && y <= m && !(x == 0 && y == 0) && !(x == n && y == m);
    };
    std::optional<Point> ahead, behind;
    long ahead_progress = -1, behind_progress = -1;
    for (long k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
      const long x = forward_[offset + k1];
      const long y = x - k1;
      if (inner(x, y) && x + y > ahead_progress) {
        ahead_progress = x + y;
        ahead = Point{x, y};
      }
    }
    for (long k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
      const long x = reverse_[offset + k2];
      const long y = x - k2;
      if (inner(n - x, m - y) && x + y > behind_progress) {
        behind_progress = x + y;
        behind = Point{n - x, m - y};
      }
    }
    if (ahead && behind && ahead->x <= behind->x && ahead->y <= behind->y) {
      return Split{*ahead, *behind};
    }
    if (ahead && ahead_progress >= behind_progress) return Split{*ahead, *ahead};
    if (behind) return Split{*behind, *behind};
    return std::nullopt;
  }

  std::vector<long> forward_;
  std::vector<long> reverse_;
  long max_cost_;
};

// Marks the lines of a longest common subsequence of a and b (or, where a search hit its cost
// bound, of a common subsequence that may be shorter) in a_kept and b_kept. The boxes left to
// solve wait on a stack rather than in recursion, since past the bound a split may cut off only
// a thin slice and the number of pending boxes grows with the input.
void mark_common(const std::vector<Id>& a, const std::vector<Id>& b, long max_cost,
                 std::vector<std::uint8_t>& a_kept, std::vector<std::uint8_t>& b_kept) {
  SplitSearch search(a.size() + b.size(), max_cost);
  std::vector<Box> pending{{0, a.size(), 0, b.size()}};
  while (!pending.empty()) {
    Box box = pending.back();
    pending.pop_back();
    while (box.a_begin < box.a_end && box.b_begin < box.b_end && a[box.a_begin] == b[box.b_begin]) {
      a_kept[box.a_begin++] = 1;
      b_kept[box.b_begin++] = 1;
    }
    while (box.a_begin < box.a_end && box.b_begin < box.b_end &&
           a[box.a_end - 1] == b[box.b_end - 1]) {
      a_kept[--box.a_end] = 1;
      b_kept[--box.b_end] = 1;
    }
    const auto n = static_cast<long>(box.a_end - box.a_begin);
    const auto m = static_cast<long>(box.b_end - box.b_begin);
    if (n == 0 || m == 0) continue;
    const auto [first, second] = search.split(a.data() + box.a_begin, n, b.data() + box.b_begin, m);
    if ((second.x == 0 && second.y == 0) || (first.x == n && first.y == m)) continue;
    const auto cut = [&](Point from, Point to) {
      if (from.x == to.x && from.y == to.y) return;
      pending.push_back({box.a_begin + static_cast<std::size_t>(from.x),
                         box.a_begin + static_cast<std::size_t>(to.x),
                         box.b_begin + static_cast<std::size_t>(from.y),
                         box.b_begin + static_cast<std::size_t>(to.y)});
    };
    cut(second, {n, m});
    cut(first, second);
    cut({0, 0}, first);
  }
}

// The search cost bound for inputs of n and m searched lines: about the square root of their
// total, never below kMinCost, so ordinary edits of ordinary files never reach it.
constexpr long kMinCost = 256;
long default_max_cost(std::size_t n, std::size_t m) {
  const auto root = static_cast<long>(std::sqrt(static_cast<double>(n + m + 3)));
  return std::max(kMinCost, root);
}

// The script over ids in [0, id_count). `max_cost` of 0 takes the default bound.
std::vector<Edit> dense_script(const std::vector<Id>& a, const std::vector<Id>& b,
                               std::size_t id_count, std::size_t max_cost) {
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }

  // A line that occurs on one side only is an edit in every shortest script, so leaving such
  // lines out of the search keeps the result minimal and makes full rewrites cheap.
  std::vector<std::uint8_t> in_a(id_count, 0), in_b(id_count, 0);
  for (std::size_t i = prefix; i < a.size() - suffix; ++i) in_a[a[i]] = 1;
  for (std::size_t i = prefix; i < b.size() - suffix; ++i) in_b[b[i]] = 1;
  std::vector<std::size_t> a_index, b_index;
  std::vector<Id> a_searched, b_searched;
  for (std::size_t i = prefix; i < a.size() - suffix; ++i) {
    if (in_b[a[i]]) {
      a_index.push_back(i);
      a_searched.push_back(a[i]);
    }
  }
  for (std::size_t i = prefix; i < b.size() - suffix; ++i) {
    if (in_a[b[i]]) {
      b_index.push_back(i);
      b_searched.push_back(b[i]);
    }
  }

  std::vector<std::uint8_t> a_common(a_searched.size(), 0), b_common(b_searched.size(), 0);
  const long bound = max_cost > 0 ? static_cast<long>(max_cost)
                                  : default_max_cost(a_searched.size(), b_searched.size());
  mark_common(a_searched, b_searched, bound, a_common, b_common);

  // Kept lines of both sides, in the original numbering; the k-th kept old line pairs with the
  // k-th kept new line.
  std::vector<std::uint8_t> a_keep(a.size(), 0), b_keep(b.size(), 0);
  for (std::size_t i = 0; i < prefix; ++i) a_keep[i] = b_keep[i] = 1;
  for (std::size_t k = 1; k <= suffix; ++k) a_keep[a.size() - k] = b_keep[b.size() - k] = 1;
  for (std::size_t i = 0; i < a_common.size(); ++i) a_keep[a_index[i]] = a_common[i];
  for (std::size_t i = 0; i < b_common.size(); ++i) b_keep[b_index[i]] = b_common[i];

  std::vector<Edit> script;
  script.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && !a_keep[i]) {
      script.push_back(Edit::Delete);
      ++i;
    } else if (j < b.size() && !b_keep[j]) {
      script.push_back(Edit::Insert);
      ++j;
    } else {
      script.push_back(Edit::Keep);
      ++i;
      ++j;
    }
  }
  return script;
}

// Maps each value to a dense id in first-seen order, shared across both sides.
template <class T, class Map>
std::vector<Id> dense_ids(const std::vector<T>& values, Map& ids) {
  std::vector<Id> out;
  out.reserve(values.size());
  for (const auto& value : values) {
    const auto [it, added] = ids.try_emplace(value, static_cast<Id>(ids.size()));
    out.push_back(it->second);
  }
  return out;
}

// Dense ids of the lines of both sides, in first-seen order (the old side first), equal lines
// sharing one. Lines are matched through one open-addressed table of line numbers, a single
// buffer freed before the search starts, rather than through a map with a node per line. Both
// sides hold fewer than 2^32 lines together, as ids are 32 bits.
struct LineIds {
  std::vector<Id> a;
  std::vector<Id> b;
  std::size_t count = 0;
};

LineIds line_ids(const std::vector<std::string_view>& old_lines,
                 const std::vector<std::string_view>& new_lines) {
  const std::size_t old_count = old_lines.size();
  const std::size_t total = old_count + new_lines.size();
  std::size_t capacity = 16;
  while (capacity < 2 * total) capacity *= 2;  // at most half full, so probes stay short
  // A slot is empty (0) or holds 1 + the number of the first line with its text, counting the
  // old lines and then the new ones.
  std::vector<Id> slots(capacity, 0);
  LineIds ids;
  ids.a.reserve(old_count);
  ids.b.reserve(new_lines.size());
  const auto line = [&](std::size_t k) {
    return k < old_count ? old_lines[k] : new_lines[k - old_count];
  };
  const auto id_of = [&](std::size_t k) { return k < old_count ? ids.a[k] : ids.b[k - old_count]; };
  const std::hash<std::string_view> hash;
  for (std::size_t k = 0; k < total; ++k) {
    const std::string_view text = line(k);
    std::size_t at = hash(text) & (capacity - 1);
    Id id = static_cast<Id>(ids.count);
    while (slots[at] != 0) {
      const std::size_t first = slots[at] - 1;
      if (line(first) == text) {
        id = id_of(first);
        break;
      }
      at = (at + 1) & (capacity - 1);
    }
    if (slots[at] == 0) {
      slots[at] = static_cast<Id>(k + 1);
      ++ids.count;
    }
    (k < old_count ? ids.a : ids.b).push_back(id);
  }
  return ids;
}

}  // namespace

std::vector<Edit> edit_script(const std::vector<std::string_view>& old_lines,
                              const std::vector<std::string_view>& new_lines) {
  const LineIds ids = line_ids(old_lines, new_lines);
  return dense_script(ids.a, ids.b, ids.count, 0);
}

std::vector<Edit> edit_script_ids(const std::vector<std::uint32_t>& old_ids,
                                  const std::vector<std::uint32_t>& new_ids) {
  return edit_script_ids(old_ids, new_ids, 0);
}

std::vector<Edit> edit_script_ids(const std::vector<std::uint32_t>& old_ids,
                                  const std::vector<std::uint32_t>& new_ids, std::size_t max_cost) {
  std::unordered_map<Id, Id> ids;
  const auto a = dense_ids(old_ids, ids);
  const auto b = dense_ids(new_ids, ids);
  return dense_script(a, b, ids.size(), max_cost);
}

std::vector<Hunk> group_hunks(const std::vector<Edit>& script, std::size_t context) {
  // Runs of changes, as [begin, end) positions in the script.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  for (std::size_t i = 0; i < script.size();) {
    if (script[i] == Edit::Keep) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < script.size() && script[i] != Edit::Keep) ++i;
    if (!groups.empty() && start - groups.back().second <= 2 * context) {
      groups.back().second = i;
    } else {
      groups.emplace_back(start, i);
    }
  }

  std::vector<Hunk> hunks;
  hunks.reserve(groups.size());
  std::size_t at = 0, old_line = 0, new_line = 0;
  const auto advance_to = [&](std::size_t to) {
    for (; at < to; ++at) {
      if (script[at] != Edit::Insert) ++old_line;
      if (script[at] != Edit::Delete) ++new_line;
    }
  };
  for (const auto& [first, last] : groups) {
    Hunk h;
    h.begin = first >= context ? first - context : 0;
    h.end = std::min(script.size(), last + context);
    advance_to(h.begin);
    h.old_start = old_line;
    h.new_start = new_line;
    advance_to(h.end);
    h.old_count = old_line - h.old_start;
    h.new_count = new_line - h.new_start;
    hunks.push_back(h);
  }
  return hunks;
}

}  // namespace zv::line_diff
