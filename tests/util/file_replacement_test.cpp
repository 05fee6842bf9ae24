#include "util/file_replacement.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/as_user.hpp"
#include "support/extended_attributes.hpp"
#include "support/inode_flag.hpp"
#include "support/posix_acl.hpp"
#include "support/small_ext2.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"
#include "util/file_attributes.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing_support::AclEntry;
using testing_support::attributes_of;
using testing_support::posix_acl_value;
using testing_support::set_attribute;

// A folder with its descriptor open, as the writers hold theirs.
struct ReplacedFolder {
  explicit ReplacedFolder(fs::path at) : path(std::move(at)) {
    fs::create_directories(path);
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(path)) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary) << bytes;
  }
  struct stat stat_of(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::lstat((path / name).c_str(), &st), 0);
    return st;
  }
  FileIdentity identity(const std::string& name) const { return FileIdentity::of(stat_of(name)); }
  // The whole replacement: begun, written, committed.
  Result<Replaced> replace(const std::string& name, const std::string& bytes,
                           const std::optional<FileIdentity>& expected = std::nullopt) const {
    FileReplacement file = ZV_TRY(FileReplacement::begin(fd.get(), name));
    ZV_TRY(write_all(file.fd(), bytes));
    return file.commit(expected);
  }
  // The same over an existing file, keeping what it has as the writers do: whether the new file
  // could take all of it (it is put at the name only then).
  Result<bool> replace_keeping(const std::string& name, const std::string& bytes) const {
    const UniqueFd old(::openat(fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!old) return fail(last_io_error());
    struct stat st;
    if (::fstat(old.get(), &st) != 0) return fail(last_io_error());
    const FileAttributes attributes = ZV_TRY(FileAttributes::of(old.get()));
    FileReplacement file = ZV_TRY(FileReplacement::begin(fd.get(), name, st.st_mode & 07777));
    ZV_TRY(write_all(file.fd(), bytes));
    const bool folder_acl = !attributes.has_access_acl() && hands_down_acl(fd.get());
    if (!ZV_TRY(file.keep(st, attributes, st.st_mode & 07777, folder_acl)).attributes) {
      return false;
    }
    ZV_TRY(file.commit());
    return true;
  }

  fs::path path;
  UniqueFd fd;
};

struct ReplacementTest : ::testing::Test {
  testing_support::TempDir dir;
  ReplacedFolder folder{dir.path() / "w"};
};

TEST_F(ReplacementTest, ANewFileAppearsWholeWithTheUsualModeAndNothingElse) {
  const mode_t umask_was = ::umask(022);
  auto done = folder.replace("new.txt", "all of it");
  ::umask(umask_was);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, Replaced::Done);
  EXPECT_EQ(folder.read("new.txt"), "all of it");
  EXPECT_EQ(folder.stat_of("new.txt").st_mode & 07777, 0644u);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"new.txt"});
}

TEST_F(ReplacementTest, AnExistingFileIsReplacedByAnotherFileAndNothingStaysAside) {
  folder.put("a.txt", "old bytes");
  const ino_t old_inode = folder.stat_of("a.txt").st_ino;
  auto done = folder.replace("a.txt", "new");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(folder.read("a.txt"), "new");
  EXPECT_NE(folder.stat_of("a.txt").st_ino, old_inode);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"a.txt"});
}

TEST_F(ReplacementTest, AReplacementDroppedBeforeItsCommitLeavesTheNameAsItWas) {
  folder.put("a.txt", "old bytes");
  for (const std::string name : {"a.txt", "absent.txt"}) {
    auto file = FileReplacement::begin(folder.fd.get(), name);
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_all(file->fd(), "half"));
  }
  EXPECT_EQ(folder.read("a.txt"), "old bytes");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"a.txt"});
}

TEST_F(ReplacementTest, TheExpectedFileIsReplacedOnlyWhileTheNameStillHoldsIt) {
  folder.put("a.txt", "first");
  const FileIdentity seen = folder.identity("a.txt");
  auto done = folder.replace("a.txt", "patched", seen);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, Replaced::Done);
  EXPECT_EQ(folder.read("a.txt"), "patched");

  // Another writer between the look and the commit: appended to, rewritten in place to the same
  // size, replaced by another file, removed.
  struct Case {
    const char* what;
    void (*other_writer)(const ReplacedFolder&);
  };
  const Case cases[] = {
      {"appended",
       [](const ReplacedFolder& f) { std::ofstream(f.path / "a.txt", std::ios::app) << "+"; }},
      {"same size",
       [](const ReplacedFolder& f) {
         std::fstream(f.path / "a.txt", std::ios::in | std::ios::out) << "X";
       }},
      {"replaced",
       [](const ReplacedFolder& f) {
         f.put("b.txt", "other");
         fs::rename(f.path / "b.txt", f.path / "a.txt");
       }},
      {"removed", [](const ReplacedFolder& f) { fs::remove(f.path / "a.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    folder.put("a.txt", "first");
    const FileIdentity before = folder.identity("a.txt");
    std::string other;
    bool removed = false;
    {
      auto file = FileReplacement::begin(folder.fd.get(), "a.txt");
      ASSERT_TRUE(file);
      ASSERT_TRUE(write_all(file->fd(), "patched"));
      // A change within the same clock tick must still be seen: the change time moves by
      // nanoseconds, and a same-size write is seen by it alone.
      ::usleep(10'000);
      c.other_writer(folder);
      removed = !fs::exists(folder.path / "a.txt");
      other = removed ? "" : folder.read("a.txt");
      auto outcome = file->commit(before);
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(*outcome, Replaced::Changed);
    }
    EXPECT_EQ(removed ? "" : folder.read("a.txt"), other);
    EXPECT_EQ(folder.names(),
              removed ? std::vector<std::string>{} : std::vector<std::string>{"a.txt"});
  }
}

TEST_F(ReplacementTest, ALinkAtTheNameIsReplacedAndWhatItLeadsToIsNot) {
  folder.put("target.txt", "kept");
  fs::create_symlink("target.txt", folder.path / "link");
  fs::create_symlink("nowhere", folder.path / "dangling");
  ASSERT_TRUE(folder.replace("link", "new"));
  ASSERT_TRUE(folder.replace("dangling", "new too"));
  EXPECT_FALSE(fs::is_symlink(folder.path / "link"));
  EXPECT_EQ(folder.read("link"), "new");
  EXPECT_EQ(folder.read("dangling"), "new too");
  EXPECT_EQ(folder.read("target.txt"), "kept");
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"dangling", "link", "target.txt"}));
}

TEST_F(ReplacementTest, AFolderAtTheNameRefusesTheCommitAndNothingStaysAside) {
  fs::create_directories(folder.path / "sub" / "inside");
  auto done = folder.replace("sub", "bytes");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().io().os_code, EISDIR);
  EXPECT_TRUE(fs::is_directory(folder.path / "sub" / "inside"));
  EXPECT_EQ(folder.names(), std::vector<std::string>{"sub"});
}

// The swap that keeps the old entry: a file and a link each end under the hidden name answered,
// untouched (same inode, same target); a name gone meanwhile is simply taken.
TEST_F(ReplacementTest, ASwapInKeepsTheOldEntryUnderTheHiddenNameItAnswers) {
  folder.put("a.txt", "old bytes");
  const ino_t old_inode = folder.stat_of("a.txt").st_ino;
  fs::create_symlink("a.txt", folder.path / "link");
  const auto swap = [&](const std::string& name, const std::string& bytes) {
    auto file = FileReplacement::begin_hidden(folder.fd.get(), name);
    EXPECT_TRUE(file);
    EXPECT_TRUE(write_all(file->fd(), bytes));
    auto aside = file->swap_in();
    EXPECT_TRUE(aside) << aside.error().display();
    return aside ? *aside : std::nullopt;
  };

  const std::optional<std::string> old_file = swap("a.txt", "new bytes");
  ASSERT_TRUE(old_file);
  EXPECT_TRUE(is_replacement_temporary(*old_file));
  EXPECT_EQ(folder.read("a.txt"), "new bytes");
  EXPECT_EQ(folder.read(*old_file), "old bytes");
  EXPECT_EQ(folder.stat_of(*old_file).st_ino, old_inode);

  const std::optional<std::string> old_link = swap("link", "not a link");
  ASSERT_TRUE(old_link);
  EXPECT_EQ(fs::read_symlink(folder.path / *old_link), "a.txt");
  EXPECT_EQ(folder.read("link"), "not a link");

  EXPECT_EQ(swap("gone.txt", "taken"), std::nullopt);
  EXPECT_EQ(folder.read("gone.txt"), "taken");
  EXPECT_EQ(folder.names().size(), 5u);  // the three names and the two kept entries
}

TEST_F(ReplacementTest, TheOldOwnerIsGivenAndTheModeSetAfterIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  folder.put("tool", "old");
  ASSERT_EQ(::chown((folder.path / "tool").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod((folder.path / "tool").c_str(), 06750), 0);
  const struct stat old = folder.stat_of("tool");
  auto file = FileReplacement::begin(folder.fd.get(), "tool", old.st_mode & 07777);
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_all(file->fd(), "new"));
  auto kept = file->keep(old, FileAttributes(), old.st_mode & 07777, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->owner, 1234u);
  EXPECT_TRUE(kept->attributes);
  ASSERT_TRUE(file->commit());
  const struct stat now = folder.stat_of("tool");
  EXPECT_EQ(now.st_uid, 1234u);
  EXPECT_EQ(now.st_gid, 5678u);
  EXPECT_EQ(now.st_mode & 07777, 06750u);
  EXPECT_EQ(folder.read("tool"), "new");
}

// The attributes a new file takes from the old one, with the owner and the mode, whatever order
// the kernel would undo them in: a change of owner drops the set-id bits, and an access list
// rewrites the group bits of the mode (a chmod, the list's mask). A file capability stays with
// the old bytes: the new ones never get it.
TEST_F(ReplacementTest, TheNewFileHasTheOldOnesAccessListAttributesOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away and set labels";
  // A file capability (revision 2): cap_net_bind_service permitted.
  std::string capability(20, '\0');
  capability[3] = 0x02;
  capability[5] = 0x04;
  struct Case {
    const char* what;
    mode_t mode;
    std::vector<AclEntry> acl;
    std::map<std::string, std::string> labels;
  };
  const Case cases[] = {
      {"a user the list admits, the group shut out",
       0660,
       {{testing_support::kAclUserObj, 6},
        {testing_support::kAclUser, 6, 1001},
        {testing_support::kAclGroupObj, 0},
        {testing_support::kAclMask, 6},
        {testing_support::kAclOther, 0}},
       {{"user.note", "secret"}, {"trusted.note", "kept"}, {"security.note", "label"}}},
      {"set-id bits and a file capability, which the new bytes do not get",
       06750,
       {{testing_support::kAclUserObj, 7},
        {testing_support::kAclUser, 5, 1001},
        {testing_support::kAclGroupObj, 5},
        {testing_support::kAclGroup, 4, 1002},
        {testing_support::kAclMask, 5},
        {testing_support::kAclOther, 0}},
       {{"security.capability", capability}}},
      {"attributes without a list", 0640, {}, {{"user.a", ""}, {"user.b", std::string(3000, 'b')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = folder.path / "secret.txt";
    fs::remove(path);
    folder.put("secret.txt", "old");
    ASSERT_EQ(::chown(path.c_str(), 1000, 100), 0);
    if (!c.acl.empty()) {
      ASSERT_TRUE(set_attribute(path, "system.posix_acl_access", posix_acl_value(c.acl)));
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    for (const auto& [name, value] : c.labels) ASSERT_TRUE(set_attribute(path, name, value));
    const auto before = attributes_of(path);
    ASSERT_EQ(before.contains("system.posix_acl_access"), !c.acl.empty());
    const struct stat old = folder.stat_of("secret.txt");

    auto done = folder.replace_keeping("secret.txt", "new");
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_TRUE(*done);
    const struct stat now = folder.stat_of("secret.txt");
    EXPECT_NE(now.st_ino, old.st_ino);
    EXPECT_EQ(folder.read("secret.txt"), "new");
    auto kept = before;
    kept.erase("security.capability");
    EXPECT_EQ(attributes_of(path), kept);
    EXPECT_EQ(now.st_mode & 07777, c.mode);
    EXPECT_EQ(now.st_uid, 1000u);
    EXPECT_EQ(now.st_gid, 100u);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"secret.txt"});
  }
}

// A folder with a default access list gives one to every file made in it; a file that had none
// keeps having none.
TEST_F(ReplacementTest, AFileWithoutAListGetsNoneFromItsFolder) {
  using namespace testing_support;
  ASSERT_TRUE(set_attribute(folder.path, "system.posix_acl_default",
                            posix_acl_value({{kAclUserObj, 7},
                                             {kAclUser, 7, 1001},
                                             {kAclGroupObj, 5},
                                             {kAclMask, 7},
                                             {kAclOther, 5}})));
  folder.put("plain.txt", "old");
  const fs::path path = folder.path / "plain.txt";
  ASSERT_TRUE(attributes_of(path).contains("system.posix_acl_access"));  // from the folder
  ASSERT_EQ(::removexattr(path.c_str(), "system.posix_acl_access"), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  auto done = folder.replace_keeping("plain.txt", "new");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(*done);
  EXPECT_EQ(folder.read("plain.txt"), "new");
  EXPECT_EQ(attributes_of(path), (std::map<std::string, std::string>{}));
  EXPECT_EQ(folder.stat_of("plain.txt").st_mode & 07777, 0640u);
}

TEST_F(ReplacementTest, AFolderIsToldToHandDownAListByAnyDescriptorOfIt) {
  using namespace testing_support;
  const fs::path plain = folder.path / "plain";
  const fs::path shared = folder.path / "shared";
  fs::create_directories(plain);
  fs::create_directories(shared);
  ASSERT_TRUE(set_attribute(shared, "system.posix_acl_default",
                            posix_acl_value({{kAclUserObj, 7},
                                             {kAclUser, 7, 1001},
                                             {kAclGroupObj, 5},
                                             {kAclMask, 7},
                                             {kAclOther, 5}})));
  for (const int flags : {O_RDONLY | O_DIRECTORY, O_PATH | O_DIRECTORY}) {
    const UniqueFd plain_fd(::open(plain.c_str(), flags | O_CLOEXEC));
    const UniqueFd shared_fd(::open(shared.c_str(), flags | O_CLOEXEC));
    EXPECT_FALSE(hands_down_acl(plain_fd.get())) << flags;
    EXPECT_TRUE(hands_down_acl(shared_fd.get())) << flags;
  }
}

// An attribute the new file cannot be given, here as a user without privileges: a label (an
// unprivileged process may read security.* names but not set them), or a value it may not read
// (a user.* value needs the file readable). The answer tells so and nothing is put at the name.
TEST_F(ReplacementTest, AnAttributeTheNewFileCannotTakeIsToldAndTheNameKeepsTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root and drops to another user";
  constexpr uid_t kUser = 1001;
  struct Case {
    const char* what;
    const char* name;
    mode_t mode;
  };
  const Case cases[] = {
      {"a label", "security.note", 0600},
      {"a value it may not read", "user.note", 0200},
  };
  for (const fs::path& p : {dir.path(), folder.path})
    ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = folder.path / "labelled.txt";
    folder.put("labelled.txt", "old");
    ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
    ASSERT_TRUE(set_attribute(path, c.name, "value"));
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const ino_t inode = folder.stat_of("labelled.txt").st_ino;
    EXPECT_TRUE(testing_support::as_user(kUser, kUser, [&] {
      const UniqueFd old(::openat(folder.fd.get(), "labelled.txt", O_WRONLY | O_CLOEXEC));
      struct stat st;
      if (!old || ::fstat(old.get(), &st) != 0) return false;
      auto attributes = FileAttributes::of(old.get());
      if (!attributes) return false;
      auto file = FileReplacement::begin(folder.fd.get(), "labelled.txt", st.st_mode & 07777);
      if (!file || !write_all(file->fd(), "new")) return false;
      auto kept = file->keep(st, *attributes, st.st_mode & 07777, false);
      return kept && !kept->attributes;
    }));
    EXPECT_EQ(folder.stat_of("labelled.txt").st_ino, inode);
    EXPECT_EQ(folder.read("labelled.txt"), "old");
    EXPECT_EQ(attributes_of(path).at(c.name), "value");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"labelled.txt"});
  }
  // Attributes that could not be read at all are never given.
  auto none = FileAttributes::unknown().give_to(folder.fd.get());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, FileAttributes::Given::Refused);
}

// A user without privileges replaces files the same way, and owns the new ones; where the kernel
// refuses such a user the link of a bare descriptor, the unnamed file is linked through /proc.
TEST_F(ReplacementTest, AUserWithoutPrivilegesReplacesFilesTheSameWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root and drops to another user";
  constexpr uid_t kNobody = 65534;
  folder.put("a.txt", "old");
  for (const fs::path& p : {dir.path(), folder.path, folder.path / "a.txt"}) {
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    const bool done = folder.replace("a.txt", "new") && folder.replace("fresh.txt", "fresh");
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(folder.read("a.txt"), "new");
  EXPECT_EQ(folder.read("fresh.txt"), "fresh");
  EXPECT_EQ(folder.stat_of("fresh.txt").st_uid, kNobody);
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"a.txt", "fresh.txt"}));
}

// Whether a new file can be given the old one's owner and group, told without trying: as root
// always; as user 1000 (group 1000, also in group 100) only for its own files in those groups.
// Where the kernel refuses all the same, keep says so and a dropped replacement leaves the old
// file as it was.
TEST_F(ReplacementTest, AnOwnerAndGroupAreGivenOnlyWhereThisProcessMayGiveThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root and drops to another user";
  constexpr uid_t kUser = 1000;
  const auto owned = [](uid_t uid, gid_t gid) {
    struct stat st {};
    st.st_uid = uid;
    st.st_gid = gid;
    return st;
  };
  EXPECT_TRUE(may_give_owner(owned(1234, 5678)));
  struct Case {
    uid_t uid;
    gid_t gid;
    bool may;
  };
  const Case cases[] = {
      {kUser, kUser, true}, {kUser, 100, true},   {kUser, 200, false},
      {0, 100, false},      {1001, kUser, false}, {0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid));
    EXPECT_TRUE(testing_support::as_user(
        kUser, kUser, [&] { return may_give_owner(owned(c.uid, c.gid)) == c.may; }, {100}));
  }

  for (const fs::path& p : {dir.path(), folder.path})
    ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
  folder.put("shared.txt", "old");
  const fs::path path = folder.path / "shared.txt";
  ASSERT_EQ(::chown(path.c_str(), 0, 100), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  const ino_t inode = folder.stat_of("shared.txt").st_ino;
  EXPECT_TRUE(testing_support::as_user(
      kUser, kUser,
      [&] {
        const struct stat old = folder.stat_of("shared.txt");
        auto file = FileReplacement::begin(folder.fd.get(), "shared.txt", 0664);
        if (!file || !write_all(file->fd(), "new")) return false;
        auto kept = file->keep(old, FileAttributes(), 0664, false);
        return kept && !kept->ownership && kept->attributes && !kept->whole();
      },
      {100}));
  const struct stat now = folder.stat_of("shared.txt");
  EXPECT_EQ(now.st_ino, inode);
  EXPECT_EQ(now.st_uid, 0u);
  EXPECT_EQ(now.st_gid, 100u);
  EXPECT_EQ(folder.read("shared.txt"), "old");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"shared.txt"});
}

// A folder with the append-only or immutable flag lets no entry be renamed or removed, which any
// descriptor of it tells. In an append-only one a new file still takes a free name, but a
// replacement of a taken name is refused before it makes a hidden name that could never go.
TEST_F(ReplacementTest, AFolderThatKeepsItsNamesIsToldAndGetsNoHiddenName) {
  const fs::path plain = folder.path / "plain";
  const fs::path kept = folder.path / "kept";
  const fs::path frozen = folder.path / "frozen";
  for (const fs::path& p : {plain, kept, frozen}) fs::create_directories(p);
  ReplacedFolder appending(kept);
  appending.put("a.txt", "old");
  testing_support::InodeFlag append_only(kept, FS_APPEND_FL);
  testing_support::InodeFlag immutable(frozen, FS_IMMUTABLE_FL);
  if (!append_only.set() || !immutable.set()) {
    GTEST_SKIP() << "this file system keeps no append-only or immutable flags";
  }
  for (const int flags : {O_RDONLY | O_DIRECTORY, O_PATH | O_DIRECTORY}) {
    SCOPED_TRACE(flags);
    const UniqueFd plain_fd(::open(plain.c_str(), flags | O_CLOEXEC));
    const UniqueFd kept_fd(::open(kept.c_str(), flags | O_CLOEXEC));
    const UniqueFd frozen_fd(::open(frozen.c_str(), flags | O_CLOEXEC));
    EXPECT_FALSE(folder_keeps_its_names(plain_fd.get()));
    EXPECT_TRUE(folder_keeps_its_names(kept_fd.get()));
    EXPECT_TRUE(folder_keeps_its_names(frozen_fd.get()));
  }
  for (const bool expected : {false, true}) {
    SCOPED_TRACE(expected ? "expected" : "any");
    const std::optional<FileIdentity> identity =
        expected ? std::optional(appending.identity("a.txt")) : std::nullopt;
    const auto replaced = appending.replace("a.txt", "new", identity);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().display(), "IO error: Operation not permitted (os error 1)");
    EXPECT_EQ(appending.read("a.txt"), "old");
    EXPECT_EQ(appending.names(), std::vector<std::string>{"a.txt"});
  }
  const auto added = appending.replace("b.txt", "fresh");
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(appending.read("b.txt"), "fresh");
  EXPECT_EQ(appending.names(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(ReplacementName, OnlyTheHiddenShapeIsATemporary) {
  struct Case {
    const char* name;
    bool temporary;
  };
  const Case cases[] = {
      {".ostrel-0123456789abcdef.tmp", true},   {".ostrel-ffffffffffffffff.tmp", true},
      {".ostrel-0123456789abcde.tmp", false},    // 15 digits
      {".ostrel-0123456789abcdef0.tmp", false},  // 17 digits
      {".ostrel-0123456789ABCDEF.tmp", false},   // upper case
      {".ostrel-0123456789abcdeg.tmp", false},  {"ostrel-0123456789abcdef.tmp", false},
      {".ostrel-0123456789abcdef.tmp~", false}, {".ostrel-0123456789abcdef.txt", false},
      {".0123456789abcdef.tmp", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_replacement_temporary(c.name), c.temporary) << c.name;
}

TEST_F(ReplacementTest, TheHiddenNameOfAnUnfinishedReplacementHasTheTemporaryShape) {
  folder.put("a.txt", "old");
  {
    auto file = FileReplacement::begin(folder.fd.get(), "a.txt");
    ASSERT_TRUE(file);
    // A kill between the link and the rename is the one moment a name can be left: the rename is
    // refused here (a folder put at the name), and the hidden name is seen before it is removed.
    fs::remove(folder.path / "a.txt");
    fs::create_directories(folder.path / "a.txt" / "x");
    ASSERT_FALSE(file->commit());
    std::vector<std::string> aside;
    for (const auto& name : folder.names()) {
      if (name != "a.txt") aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(is_replacement_temporary(aside.front())) << aside.front();
  }
  EXPECT_EQ(folder.names(), std::vector<std::string>{"a.txt"});
}

// A tmpfs of 1 MiB inside the test's folder: a write that does not fit.
struct ReplacementFullDiskTest : ::testing::Test {
  void SetUp() override {
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  testing_support::TempDir dir;
  testing_support::SmallTmpfs disk{dir.path() / "disk", 1 << 20};
  std::optional<ReplacedFolder> folder_;
  ReplacedFolder& folder() {
    if (!folder_) folder_.emplace(disk.path() / "w");
    return *folder_;
  }
};

TEST_F(ReplacementFullDiskTest, AWriteThatDoesNotFitLeavesTheOldFileWholeAndNothingAside) {
  const std::string old_bytes(700 * 1024, 'o');
  folder().put("big.txt", old_bytes);
  auto over = folder().replace("big.txt", std::string(600 * 1024, 'n'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().io().os_code, ENOSPC);
  EXPECT_EQ(folder().read("big.txt"), old_bytes);
  auto fresh = folder().replace("fresh.txt", std::string(600 * 1024, 'n'));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().io().os_code, ENOSPC);
  EXPECT_EQ(folder().names(), std::vector<std::string>{"big.txt"});
}

TEST_F(ReplacementFullDiskTest, ARewriteInPlaceIsRefusedBeforeAByteChangesWhenItCannotFit) {
  const std::string old_bytes(400 * 1024, 'o');
  folder().put("linked.txt", old_bytes);
  fs::create_hard_link(folder().path / "linked.txt", folder().path / "other-name.txt");
  {
    const UniqueFd fd(::open((folder().path / "linked.txt").c_str(), O_WRONLY | O_CLOEXEC));
    auto done = rewrite_in_place(fd.get(), std::string(1200 * 1024, 'n'));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().io().os_code, ENOSPC);
  }
  EXPECT_EQ(folder().read("linked.txt"), old_bytes);
  EXPECT_EQ(folder().stat_of("linked.txt").st_size, static_cast<off_t>(old_bytes.size()));
}

TEST_F(ReplacementTest, ARewriteInPlaceIsSeenThroughEveryLinkAtItsNewLength) {
  folder.put("one.txt", "a longer old text");
  fs::create_hard_link(folder.path / "one.txt", folder.path / "two.txt");
  for (const std::string bytes : {"short", "a text longer than the old one was", ""}) {
    const UniqueFd fd(::open((folder.path / "one.txt").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(rewrite_in_place(fd.get(), bytes));
    EXPECT_EQ(folder.read("one.txt"), bytes);
    EXPECT_EQ(folder.read("two.txt"), bytes);
  }
}

// A 16 MB ext2 image inside the test's folder: a file system that cannot reserve room
// (fallocate answers EOPNOTSUPP), filled up to about 1 MB.
struct ReplacementExt2Test : ::testing::Test {
  static constexpr std::uint64_t kRoom = 1 << 20;
  void SetUp() override {
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount an ext2 image here";
    folder_.emplace(disk.path() / "w");
  }
  ReplacedFolder& folder() { return *folder_; }
  // Fills the disk up to about `kRoom` bytes with a file of its own.
  void fill_up() {
    const fs::path filler = disk.path() / "filler";
    struct statvfs fs;
    ASSERT_EQ(::statvfs(disk.path().c_str(), &fs), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    ASSERT_GT(free, kRoom + (64 << 10));
    // Less the blocks that map the filler's own.
    std::ofstream(filler, std::ios::binary) << std::string(free - kRoom - free / 200, 'f');
  }
  // A file of `size` bytes of `letter` at `name`, or (sparse) one with only its first and last
  // 4 KiB written and holes between.
  void make(const std::string& name, char letter, std::size_t size, bool sparse) {
    const fs::path path = folder().path / name;
    fs::remove(path);
    if (!sparse) {
      folder().put(name, std::string(size, letter));
      return;
    }
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const std::string edge(4096, letter);
    ASSERT_EQ(::pwrite(fd.get(), edge.data(), edge.size(), 0), 4096);
    ASSERT_EQ(::pwrite(fd.get(), edge.data(), edge.size(), static_cast<off_t>(size - 4096)), 4096);
  }

  testing_support::TempDir dir;
  testing_support::SmallExt2 disk{dir.path() / "disk", 16 << 20};
  std::optional<ReplacedFolder> folder_;
};

TEST_F(ReplacementExt2Test, ARewriteInPlaceTakesEveryBlockItNeedsBeforeAnOldByteChanges) {
  {
    folder().put("probe", "x");
    const UniqueFd fd(::open((folder().path / "probe").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_NE(::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
    ASSERT_EQ(errno, EOPNOTSUPP) << "a file system that reserves room proves nothing here";
  }
  struct Case {
    const char* what;
    std::size_t old_size;
    bool sparse;
    std::size_t new_size;
    bool fits;
  };
  const Case cases[] = {
      {"past the old end, more than the room", 1350 << 10, false, 3600 << 10, false},
      {"past the old end, within the room", 1350 << 10, false, 2000 << 10, true},
      {"shorter", 1350 << 10, false, 300 << 10, true},
      {"over holes larger than the room", 4 << 20, true, 4 << 20, false},
      {"over holes within the room", 600 << 10, true, 700 << 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(disk.path() / "filler");
    make("linked.txt", 'o', c.old_size, c.sparse);
    fs::remove(folder().path / "other-name.txt");
    fs::create_hard_link(folder().path / "linked.txt", folder().path / "other-name.txt");
    const std::string old_bytes = folder().read("linked.txt");
    ASSERT_EQ(old_bytes.size(), c.old_size);
    fill_up();
    const std::string new_bytes(c.new_size, 'n');
    {
      // Opened for writing only, as fs_write opens the file.
      const UniqueFd fd(::open((folder().path / "linked.txt").c_str(), O_WRONLY | O_CLOEXEC));
      auto done = rewrite_in_place(fd.get(), new_bytes);
      if (c.fits) {
        EXPECT_TRUE(done) << done.error().display();
      } else {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().io().os_code, ENOSPC);
      }
    }
    for (const char* name : {"linked.txt", "other-name.txt"}) {
      const std::string now = folder().read(name);
      EXPECT_TRUE(now == (c.fits ? new_bytes : old_bytes))
          << name << ": " << now.size() << " bytes, " << std::count(now.begin(), now.end(), 'n')
          << " of them new";
    }
  }
}

// On ext2 with 1 KiB blocks, a file of 13 blocks maps its thirteenth through an indirect block,
// which is counted with its data: with its tenth block a hole, its block count is that of a file
// without one. Rewritten with 14 blocks where one block is free, the hole is taken first and the
// longer text refused before an old byte changes; a file without the hole takes the free block
// for its new text.
TEST_F(ReplacementExt2Test, AHoleTheBlockCountDoesNotShowIsTakenBeforeAnOldByteChanges) {
  constexpr std::size_t kBlock = 1024;
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(disk.path().c_str(), &vfs), 0);
  if (vfs.f_bsize != kBlock) GTEST_SKIP() << "the image has blocks of " << vfs.f_bsize;
  const std::string new_bytes(14 * kBlock, 'n');
  for (const bool holed : {true, false}) {
    SCOPED_TRACE(holed ? "with a hole" : "without a hole");
    fs::remove_all(disk.path() / "fill");
    const fs::path path = folder().path / "holed.txt";
    fs::remove(path);
    fs::remove(folder().path / "other-name.txt");
    {
      const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      for (std::size_t b = 0; b < 13; ++b) {
        const std::string bytes(kBlock, static_cast<char>('a' + b));
        if (!holed || b != 9) {
          ASSERT_EQ(::pwrite(fd.get(), bytes.data(), kBlock, static_cast<off_t>(b * kBlock)),
                    static_cast<ssize_t>(kBlock));
        }
      }
    }
    fs::create_hard_link(path, folder().path / "other-name.txt");
    const std::string old_bytes = folder().read("holed.txt");
    ASSERT_EQ(old_bytes.size(), 13 * kBlock);
    if (holed) {
      ASSERT_EQ(old_bytes.substr(9 * kBlock, kBlock), std::string(kBlock, '\0'));
      ASSERT_EQ(folder().stat_of("holed.txt").st_blocks * 512, static_cast<blkcnt_t>(13 * kBlock))
          << "the count shows the hole";
    }
    ASSERT_TRUE(disk.fill_leaving(disk.path() / "fill", 1));
    {
      const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      auto done = rewrite_in_place(fd.get(), new_bytes);
      if (holed) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().io().os_code, ENOSPC);
      } else {
        EXPECT_TRUE(done) << done.error().display();
      }
    }
    for (const char* name : {"holed.txt", "other-name.txt"}) {
      const std::string now = folder().read(name);
      EXPECT_TRUE(now == (holed ? old_bytes : new_bytes))
          << name << ": " << now.size() << " bytes, " << std::count(now.begin(), now.end(), 'n')
          << " of them new";
    }
  }
}

}  // namespace
}  // namespace zv
