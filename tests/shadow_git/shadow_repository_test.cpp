/*
 * Opens shadow repositories in temporary folders and checks what init leaves on disk, which kind
 * of error it gives when it fails, and that copied handles work on one repository object. The
 * first test asks the git command line, so the engine's result is judged by a separate reader.
 */
#include "shadow_git/shadow_repository.hpp"

#include <gtest/gtest.h>

#include "shadow_fixture.hpp"

namespace zv {
namespace {

using testing::git_in;
using testing::TempDir;

TEST(ShadowRepositoryInit, CreatesABareRepositoryAndReopensItWithItsReferences) {
  TempDir dir;
  const auto path = dir.path() / "data" / "deep" / "shadow";
  {
    auto repo = ShadowRepository::init(path);
    ASSERT_TRUE(repo) << repo.error().display();
    EXPECT_EQ(git_in(path, "rev-parse --is-bare-repository"), "true\n");
    const std::string tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
    // Empty input makes mktree store the empty tree, whose id is the constant above, so the
    // reference names an object that exists.
    git_in(path, "mktree </dev/null");
    ASSERT_TRUE(repo->create_ref("refs/snapshots/t/s", tree));
  }
  // The first handle ended with its scope, so the reference listed below was read back from disk.
  auto again = ShadowRepository::init(path);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(git_in(path, "for-each-ref --format='%(objecttype) %(refname)'"),
            "tree refs/snapshots/t/s\n");

  std::filesystem::create_directory(dir.path() / "empty");
  auto in_empty_dir = ShadowRepository::init(dir.path() / "empty");
  ASSERT_TRUE(in_empty_dir) << in_empty_dir.error().display();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "empty" / "HEAD"));
}

TEST(ShadowRepositoryInit, ReportsEachStepsFailureAsItsOwnVariant) {
  TempDir dir;
  // An empty HEAD, unlike the missing one in the test above, must make init fail.
  testing::write_file(dir.path() / "not-a-repo" / "HEAD", "");
  auto bad_head = ShadowRepository::init(dir.path() / "not-a-repo");
  ASSERT_FALSE(bad_head);
  EXPECT_EQ(bad_head.error().kind(), ZevirodevError::Kind::Git);
  EXPECT_EQ(bad_head.error().code(), -32001);

  // No folder can be made below a regular file, so this failure is Io, not Git.
  testing::write_file(dir.path() / "file", "x");
  auto blocked = ShadowRepository::init(dir.path() / "file" / "shadow");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ZevirodevError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "file" / "shadow"));
}

TEST(ShadowRepositoryHandle, CopiesShareOneRepositoryObject) {
  TempDir dir;
  auto repo = ShadowRepository::init(dir.path() / "shadow");
  ASSERT_TRUE(repo);
  ShadowRepository copy = *repo;
  // The pointers leave their callbacks only to be compared.
  git_repository* seen_by_original = repo->with_repo([](git_repository* r) { return r; });
  git_repository* seen_by_copy = copy.with_repo_mut([](git_repository* r) { return r; });
  EXPECT_EQ(seen_by_original, seen_by_copy);

  git_oid written = copy.with_repo_mut([](git_repository* r) {
    git_oid oid;
    git_blob_create_from_buffer(&oid, r, "x", 1);
    return oid;
  });
  const bool visible = repo->with_repo([&](git_repository* r) {
    git_blob* blob = nullptr;
    int rc = git_blob_lookup(&blob, r, &written);
    // Freeing null does nothing, so a failed lookup needs no branch.
    git_blob_free(blob);
    return rc == 0;
  });
  EXPECT_TRUE(visible);
}

}  // namespace
}  // namespace zv
