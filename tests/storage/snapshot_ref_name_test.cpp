/*
 * Runs ref names through parse_snapshot_git_ref, first from a table of good and bad names, then
 * from a name SnapshotRef::make built, and checks the thread and snapshot id that come out.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "snapshot_refs/snapshot_ref.hpp"

namespace zv {
namespace {

TEST(SnapshotRefNames, ReadBackThreadAndIdFromTheFourthComponentOn) {
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, std::string>> want;  // thread, snapshot
  };
  // Split at the slashes, "refs/snapshots/t9/s9/x" gives t9 and s9, and the trailing x is dropped.
  // An empty component still counts, so "refs/snapshots/t/" has an empty snapshot id, while
  // "refs/snapshots/t5" has no fourth component at all.
  const Case cases[] = {
      {"refs/snapshots/t1/s1", std::pair{"t1", "s1"}},
      {"refs/snapshots/t9/s9/x", std::pair{"t9", "s9"}},
      {"refs/snapshots/t9/s9/x/y", std::pair{"t9", "s9"}},
      {"refs/snapshots//s", std::pair{"", "s"}},
      {"refs/snapshots/t/", std::pair{"t", ""}},
      {"refs/snapshots/t5", std::nullopt},
      {"refs/snapshots", std::nullopt},
      {"refs/threads/t9/s9", std::nullopt},
      {"refs/snapshotsx/t/s", std::nullopt},
      {"/refs/snapshots/t/s", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_snapshot_git_ref(c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // Both sides agree that the name is refused, so neither optional may be dereferenced below.
    if (!got) continue;
    EXPECT_EQ(got->thread_id, c.want->first) << c.name;
    EXPECT_EQ(got->snapshot_id, c.want->second) << c.name;
  }
  // The builder's own names read back to what built them.
  const SnapshotRef made = SnapshotRef::make("tree", "t1", "env");
  const auto back = parse_snapshot_git_ref(made.git_ref);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->thread_id, "t1");
  EXPECT_EQ(back->snapshot_id, made.id);
}

}  // namespace
}  // namespace zv
