// A stored blob stream names its object by the bytes it was given, and stores nothing when it was
// given other than the size it declared.
#include "shadow_git/blob_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shadow_fixture.hpp"
#include "shadow_git/git_handles.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

// The loose objects of the repository at `repo`, as paths under its objects folder.
std::vector<std::string> loose_objects_in(const fs::path& repo) {
  std::vector<std::string> found;
  // Git stores a loose object at objects/xx/rest, where xx is the first two hex digits of its id.
  // Only files whose parent folder has a two-character name count, which leaves out the pack and
  // info folders, and joining the two parts gives back the full id.
  for (const auto& entry : fs::recursive_directory_iterator(repo / "objects")) {
    const std::string name = entry.path().parent_path().filename().string();
    if (entry.is_regular_file() && name.size() == 2) {
      found.push_back(name + entry.path().filename().string());
    }
  }
  return found;
}

TEST(BlobStreamStoreTest, NamesTheObjectByItsBytesOrStoresNothing) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::vector<std::string> pieces;
    bool stored;
  };
  const std::string mib(1024 * 1024, 'm');
  const std::vector<Case> cases = {
      {"one piece", 5, {"alone"}, true},
      {"pieces", 2 * mib.size() + 3, {mib, "abc", mib}, true},
      {"nothing", 0, {}, true},
      {"fewer bytes than declared", 10, {"short"}, false},
      {"more bytes than declared", 3, {"too long"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto repo = ShadowRepository::init(dir.path() / "shadow");
    ASSERT_TRUE(repo);
    std::string whole;
    for (const auto& piece : c.pieces) whole += piece;
    // Every outcome becomes one string: the hex id on success, "refused" when either a write or
    // the finish fails. A wrong size may therefore be rejected at either call. Failing to open the
    // database or the stream gives other text, which matches neither expectation below.
    const std::string written = repo->with_repo_mut([&](git_repository* r) -> std::string {
      git_odb* raw = nullptr;
      if (git_repository_odb(&raw, r) != 0) return "no object database";
      // Declared before the stream that borrows its pointer, so it is destroyed after the stream.
      const git::OdbPtr odb(raw);
      auto stream = git::BlobStream::hashing_and_storing(odb.get(), c.size);
      if (!stream) return stream.error().display();
      for (const auto& piece : c.pieces) {
        if (auto w = stream->write(piece); !w) return "refused";
      }
      auto id = stream->finish();
      return id ? git::to_hex(*id) : "refused";
    });
    if (!c.stored) {
      EXPECT_EQ(written, "refused");
      EXPECT_TRUE(loose_objects_in(dir.path() / "shadow").empty());
      continue;
    }
    EXPECT_EQ(written, git::to_hex(git::hash_blob(whole)));
    EXPECT_EQ(loose_objects_in(dir.path() / "shadow"), std::vector<std::string>{written});
    // Git itself reads the object back. The comparison sits inside EXPECT_TRUE, so a mismatch does
    // not print megabytes of content.
    EXPECT_TRUE(testing::git_in(dir.path() / "shadow", "cat-file blob " + written) == whole);
  }
}

}  // namespace
}  // namespace zv
