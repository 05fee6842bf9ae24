/*
 * Checks two ways of applying a change set to a base tree against each other: rebuild_theirs_tree
 * gives the reference, and update_theirs_tree must give the same id or decline with an empty
 * optional. The fixture opens a new repository in a temporary folder and makes base trees either
 * from path and content pairs or byte for byte. Every table case goes through both functions and
 * through write_theirs_tree, whose outcome must equal the rebuild's whether or not the update
 * declined.
 */
#include "shadow_git/theirs_tree.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shadow_fixture.hpp"
#include "shadow_git/git_handles.hpp"
#include "shadow_git/object_writer.hpp"

namespace zv {
namespace {

using FileList = std::vector<std::pair<std::string, std::string>>;

// One entry of a tree object written byte for byte: its mode as stored, its name, its id.
struct RawEntry {
  // Octal digits as text, stored unchanged: "40000" and "040000" mean the same folder mode but are
  // different bytes, so they give different tree ids.
  std::string mode;
  std::string name;
  std::string id;
};

class TheirsTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = ShadowRepository::init(dir.path() / "shadow");
    ASSERT_TRUE(r) << r.error().display();
    repo.emplace(std::move(*r));
  }

  // On failure the test is marked failed but goes on, with an empty string in place of the id.
  std::string tree(const FileList& files) {
    auto id = testing::write_nested_tree(*repo, files);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  }

  std::string blob(const std::string& content) {
    return repo->with_repo_mut(
        [&](git_repository* r) { return git::to_hex(*git::write_blob_if_missing(r, content)); });
  }

  // A tree object holding exactly these entries in this order, however git would write them.
  std::string raw_tree(const std::vector<RawEntry>& entries) {
    std::string bytes;
    for (const auto& entry : entries) {
      git_oid id;
      git_oid_fromstr(&id, entry.id.c_str());
      // An entry is mode, space, name, a zero byte and then the id as 20 raw bytes, not 40 hex
      // digits. The zero is added as a char, because a string literal holding only a zero would
      // append nothing.
      bytes += entry.mode + " " + entry.name + '\0';
      bytes.append(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
    }
    return repo->with_repo_mut([&](git_repository* r) {
      git_odb* raw = nullptr;
      git_repository_odb(&raw, r);
      git::OdbPtr odb(raw);
      git_oid id;
      // The object database hashes and stores the bytes without parsing them, so unsorted entries
      // or a padded mode stay as written, where a tree builder would sort or normalise them.
      git_odb_write(&id, odb.get(), bytes.data(), bytes.size(), GIT_OBJECT_TREE);
      return git::to_hex(id);
    });
  }

  // Declared before repo, so it is destroyed after it and the folder outlives the open repository.
  testing::TempDir dir;
  std::optional<ShadowRepository> repo;
};

// Marks each write as Modified, even one that adds a path, so "n/e/w/file" arrives with the same
// kind as a change to "a".
PortableChangeset change_set(const FileList& writes, const std::vector<std::string>& deletions) {
  PortableChangeset out{"", {}, deletions};
  for (const auto& [path, content] : writes) {
    out.changes.push_back(FileChange{path, content, FileChangeKind::Modified});
  }
  return out;
}

// Folds an id or an error into one string, so a case in which the rebuild fails can still be
// compared: the other side must then fail with the same message.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? std::string(*result) : "error: " + result.error().display();
}

TEST_F(TheirsTreeTest, UpdatedTreeIsTheRebuiltTree) {
  const std::string one = blob("1");
  const std::string sub = tree({{"x", "1"}});
  const std::string empty = raw_tree({});
  const std::string small = tree({{"a", "1"}, {"d/b", "2"}});
  const std::string with_executable = raw_tree({{"100644", "a", one}, {"100755", "run", one}});
  const std::string with_link = raw_tree({{"100644", "a", one}, {"120000", "link", one}});
  const std::string with_submodule =
      raw_tree({{"100644", "a", one}, {"160000", "mod", std::string(40, '1')}});
  const std::string deep_executable =
      raw_tree({{"100644", "a", one}, {"40000", "d", raw_tree({{"100755", "tool", one}})}});

  struct Case {
    const char* name;
    std::string base;
    PortableChangeset changes;
    // False means update_theirs_tree must succeed with an empty optional instead of an id.
    bool updated_in_place;
  };
  // The false cases hold something that a rebuild from plain paths and contents may not reproduce
  // byte for byte, such as mode 100755 or entries out of order. One sits in the untouched folder
  // "d", so looking only at the changed folders would miss it.
  const std::vector<Case> cases = {
      {"a change at the root", small, change_set({{"a", "new"}}, {}), true},
      {"a change five levels deep",
       tree({{"1/2/3/4/5/f", "old"}, {"1/2/x", "x"}, {"1/y", "y"}, {"top", "t"}}),
       change_set({{"1/2/3/4/5/f", "new"}}, {}), true},
      {"an add into a new nested folder", small, change_set({{"n/e/w/file", "n"}}, {}), true},
      {"deletes that empty a folder",
       tree({{"keep", "k"},
             {"gone/x", "x"},
             {"gone/deeper/y", "y"},
             {"half/a", "a"},
             {"half/b", "b"}}),
       change_set({}, {"gone/x", "gone/deeper/y", "half/a"}), true},
      {"every file deleted", small, change_set({}, {"a", "d/b"}), true},
      {"a path both written and deleted", small, change_set({{"a", "new"}, {"z", "z"}}, {"a", "z"}),
       true},
      {"the same path written twice", small, change_set({{"d/b", "first"}, {"d/b", "second"}}, {}),
       true},
      {"a file deleted and re-added as a folder", tree({{"a", "1"}, {"b", "2"}}),
       change_set({{"a/b", "2"}}, {"a"}), true},
      {"a folder deleted and re-added as a file", tree({{"d/x", "1"}, {"d/y", "2"}, {"e", "3"}}),
       change_set({{"d", "file"}}, {"d/x", "d/y"}), true},
      {"a file written over a folder the base keeps", tree({{"d/x", "1"}, {"e", "3"}}),
       change_set({{"d", "file"}}, {}), true},
      {"a file below a file the base keeps", small, change_set({{"a/b", "2"}}, {}), true},
      {"deleting a folder or a path the base lacks", small,
       change_set({}, {"d", "nothing/here", "a/below"}), true},
      {"an empty change set", small, change_set({}, {}), true},
      {"an empty base", empty, change_set({{"n/f", "n"}}, {"x"}), true},
      {"a base holding an executable file", with_executable, change_set({{"a", "new"}}, {}), false},
      {"a base holding a symlink entry", with_link, change_set({{"a", "new"}}, {}), false},
      {"a base holding a submodule entry", with_submodule, change_set({{"a", "new"}}, {}), false},
      {"an executable file inside an untouched folder", deep_executable,
       change_set({{"a", "new"}}, {}), false},
      {"a base holding an empty folder",
       raw_tree({{"100644", "a", one}, {"40000", "empty", empty}}), change_set({{"a", "2"}}, {}),
       false},
      {"a folder stored with a zero-padded mode",
       raw_tree({{"100644", "a", one}, {"040000", "d", sub}}), change_set({{"a", "2"}}, {}), false},
      {"entries stored out of order", raw_tree({{"100644", "b", one}, {"100644", "a", one}}),
       change_set({{"c", "2"}}, {}), false},
      {"a file and a folder of one name", raw_tree({{"100644", "a", one}, {"40000", "a", sub}}),
       change_set({{"b", "2"}}, {}), false},
      {"a name the rebuild refuses", raw_tree({{"100644", ".git", one}, {"100644", "a", one}}),
       change_set({{"a", "2"}}, {}), false},
      {"a name that is not UTF-8", raw_tree({{"100644", "a", one}, {"100644", "\xff", one}}),
       change_set({{"a", "2"}}, {}), false},
      {"a change set path the rebuild reads its own way", small,
       change_set({{"d//b", "2"}, {"./c", "3"}}, {}), false},
      {"a change set path through a name the rebuild refuses", small,
       change_set({{"d/../e", "2"}}, {}), false},
  };
  for (const auto& c : cases) {
    git_oid base;
    ASSERT_EQ(git_oid_fromstr(&base, c.base.c_str()), 0) << c.name;
    const auto rebuilt = rebuild_theirs_tree(*repo, base, c.changes);
    const auto updated = update_theirs_tree(*repo, base, c.changes);
    ASSERT_TRUE(updated) << c.name << ": " << updated.error().display();
    EXPECT_EQ(updated->has_value(), c.updated_in_place) << c.name;
    if (*updated) {
      // An id never equals a string that begins with "error: ", so this also fails when the update
      // gives a tree where the rebuild refused.
      EXPECT_EQ(**updated, outcome(rebuilt)) << c.name;
    }
    EXPECT_EQ(outcome(write_theirs_tree(*repo, base, c.changes)), outcome(rebuilt)) << c.name;
  }
}

TEST_F(TheirsTreeTest, UpdateReadsNoBlobOfAnUnchangedPath) {
  // The base names blobs the repository does not hold: the rebuild cannot read them, the
  // update never opens them.
  const std::string missing(40, 'e');
  // Only "a" changes, so the id of folder "d" can be carried over without looking at the blob its
  // entry "f" names.
  const std::string base =
      raw_tree({{"100644", "a", blob("1")}, {"40000", "d", raw_tree({{"100644", "f", missing}})}});
  git_oid id;
  git_oid_fromstr(&id, base.c_str());
  const auto changes = change_set({{"a", "2"}}, {});
  // Shows that the blob is really absent; without this the success below would prove nothing.
  EXPECT_FALSE(rebuild_theirs_tree(*repo, id, changes));
  const auto updated = update_theirs_tree(*repo, id, changes);
  ASSERT_TRUE(updated && *updated);
  // ls-tree prints ids from the tree objects without opening blobs, so it can list the missing
  // one.
  const std::string listing = testing::git_in(repo->path(), "ls-tree -r " + **updated);
  EXPECT_NE(listing.find(missing + "\td/f"), std::string::npos) << listing;
}

}  // namespace
}  // namespace zv
