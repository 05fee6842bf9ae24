// What a replaced file keeps, through the engine binary: each of the writers that replace a file
// whole (fs_write, fs_apply_patch, restore_snapshot, checkoutSnapshot) leaves a file with an
// access list and attributes admitting the same users and shutting out the same group; an engine
// without privileges, which may not set a label the file has or give the file's owner or group,
// rewrites it in place instead (and refuses a file it may not write); so does each writer in an
// append-only folder; new bytes never carry the old file's capability; and a file with two names
// on a file system that cannot reserve room (ext2) keeps its old text in both when the disk is
// full.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "support/as_user.hpp"
#include "support/extended_attributes.hpp"
#include "support/file_capability.hpp"
#include "support/inode_flag.hpp"
#include "support/posix_acl.hpp"
#include "support/small_ext2.hpp"

namespace zv::e2e {
namespace kept_attributes_e2e {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr uid_t kOwner = 1000;
constexpr gid_t kGroup = 100;
constexpr uid_t kAdmitted = 1001;     // named in the list
constexpr uid_t kGroupMember = 1002;  // of kGroup, which the list shuts out

void put_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One engine over `ws`, its data in `data`; with `user`, run as that user (its own group, and the
// supplementary `groups`) through setpriv, as an engine without privileges.
class AttributesEngine {
 public:
  AttributesEngine(const fs::path& ws, const fs::path& data, std::optional<uid_t> user = {},
                   const std::vector<gid_t>& groups = {})
      : engine_(options(ws, data, user, groups)) {
    const std::string o = expect_result(engine_, "create_objective", {{"description", "d"}})["id"];
    const std::string t =
        expect_result(engine_, "create_thread", {{"objective_id", o}, {"name", "t"}})["id"];
    run_ =
        expect_result(engine_, "create_agent_run", {{"thread_id", t}, {"agent_name", "a"}})["id"];
  }
  Json call(std::string_view method, Json params) {
    if (method.starts_with("fs_") || method == "restore_snapshot") {
      params["context"] = {{"agent_run_id", run_}};
    }
    return engine_.request(method, params);
  }
  // A snapshot of the workspace: its tree and its id.
  std::pair<std::string, std::string> snapshot() {
    const Json r = expect_result(engine_, "createSnapshot", {{"agent_run_id", run_}});
    return {r.value("tree_hash", ""), r.value("snapshot_id", "")};
  }

 private:
  static EngineOptions options(const fs::path& ws, const fs::path& data, std::optional<uid_t> user,
                               const std::vector<gid_t>& groups) {
    EngineOptions o =
        EngineProcess::in_workspace(ws, {"--workspace", ws.string(), "--data-dir", data.string()});
    if (user) {
      const std::string id = std::to_string(*user);
      std::string group_list;
      for (const gid_t g : groups)
        group_list += (group_list.empty() ? "" : ",") + std::to_string(g);
      o.args.insert(o.args.begin(),
                    {"--reuid=" + id, "--regid=" + id,
                     groups.empty() ? std::string("--clear-groups") : "--groups=" + group_list,
                     std::string(ZV_ENGINE_BINARY)});
      o.program = "setpriv";
      o.env["NO_COLOR"] = "1";
      o.env["OSTREL_LOG"] = std::nullopt;
      o.env["HOME"] = (data / "home").string();
    }
    return o;
  }

  EngineProcess engine_;
  std::string run_;
};

// One writer that replaces `secret.txt`: what it does once the engine runs, and the text the file
// then holds. `prepare` runs first, with the file holding "old text\n".
struct Writer {
  const char* method;
  std::function<void(AttributesEngine&, const fs::path& file)> prepare;
  std::function<Json(AttributesEngine&)> act;
  std::string text_after;
};

std::vector<Writer> writers() {
  // The restores go back to a snapshot of the old text, after an edit in place (which keeps the
  // file's inode and attributes) since.
  auto snapshot_then_edit = [](std::string& id, bool tree) {
    return [&id, tree](AttributesEngine& engine, const fs::path& file) {
      const auto [tree_hash, snapshot_id] = engine.snapshot();
      id = tree ? tree_hash : snapshot_id;
      put_text(file, "edited text\n");
    };
  };
  static std::string tree;
  static std::string snapshot;
  return {
      {"fs_write", [](AttributesEngine&, const fs::path&) {},
       [](AttributesEngine& e) {
         return e.call("fs_write", {{"path", "secret.txt"}, {"content", "new text\n"}});
       },
       "new text\n"},
      {"fs_apply_patch", [](AttributesEngine&, const fs::path&) {},
       [](AttributesEngine& e) {
         return e.call("fs_apply_patch", {{"path", "secret.txt"}, {"patch", "+added"}});
       },
       "old text\nadded\n"},
      {"restore_snapshot", snapshot_then_edit(tree, true),
       [](AttributesEngine& e) {
         return e.call("restore_snapshot", {{"tree_hash", tree}});
       },
       "old text\n"},
      {"checkoutSnapshot", snapshot_then_edit(snapshot, false),
       [](AttributesEngine& e) {
         return e.call("checkoutSnapshot",
                       {{"snapshot_id", snapshot}, {"strategy", {{"type", "revert"}}}});
       },
       "old text\n"},
  };
}

// What a user can do with the file: "read write", "read", "write" or "nothing".
std::string access_of(const fs::path& file, uid_t uid, gid_t gid) {
  const auto opens = [&](int flags) {
    return as_user(uid, gid, [&] { return ::open(file.c_str(), flags | O_CLOEXEC) >= 0; });
  };
  const bool read = opens(O_RDONLY | O_NONBLOCK);
  const bool write = opens(O_WRONLY | O_NONBLOCK);
  if (read || write)
    return std::string(read ? "read" : "") + (read && write ? " " : "") + (write ? "write" : "");
  return "nothing";
}

// The test's folder, searchable by the other users the tests try files as.
class AttributesFolder {
 public:
  AttributesFolder() {
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(ws());
    ::chmod(ws().c_str(), 0755);
  }
  fs::path ws() const { return dir_.path() / "ws"; }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path file() const { return ws() / "secret.txt"; }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

struct Observed {
  std::map<std::string, std::string> attributes;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  ino_t inode;
};

Observed observe(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0);
  return {attributes_of(file), st.st_mode & 07777, st.st_uid, st.st_gid, st.st_ino};
}

// The same file but for its inode (and bytes): what a replacement must keep.
void expect_kept(const Observed& before, const Observed& after) {
  EXPECT_EQ(after.attributes, before.attributes);
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_EQ(after.uid, before.uid);
  EXPECT_EQ(after.gid, before.gid);
}

// The names in `folder` but the file's: what a writer left beside it.
std::vector<std::string> strays_in(const fs::path& folder) {
  std::vector<std::string> strays;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename() != "secret.txt") strays.push_back(e.path().filename());
  }
  return strays;
}

// What an engine run as `user` through setpriv needs as its own: the workspace, and its data
// directory (0700) with a home in it.
void give_engine_folders(const AttributesFolder& folder, uid_t user) {
  fs::create_directories(folder.data() / "home");
  for (const fs::path& p : {folder.ws(), folder.data(), folder.data() / "home"}) {
    ASSERT_EQ(::chown(p.c_str(), user, user), 0);
  }
  ASSERT_EQ(::chmod(folder.data().c_str(), 0700), 0);
}

// secret.txt owned by 1000:100 with `user::rw- user:1001:rw- group::--- mask::rw- other::---`
// (mode 0660) and a user attribute, plus a label and a trusted attribute, which an engine run by
// root may set: after each writer the file holds its new text in a new file with the same list,
// attributes, mode and owner; user 1001 can still open it both ways, a member of group 100 still
// cannot open it at all.
TEST(KeptAttributes, EachWriterKeepsTheAccessListAndAttributesOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away and try them as others";
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.method);
    AttributesFolder folder;
    const fs::path file = folder.file();
    put_text(file, "old text\n");
    ASSERT_EQ(::chown(file.c_str(), kOwner, kGroup), 0);
    ASSERT_TRUE(set_attribute(file, "system.posix_acl_access",
                              posix_acl_value({{kAclUserObj, 6},
                                               {kAclUser, 6, kAdmitted},
                                               {kAclGroupObj, 0},
                                               {kAclMask, 6},
                                               {kAclOther, 0}})));
    ASSERT_TRUE(set_attribute(file, "user.note", "who may read this"));
    ASSERT_TRUE(set_attribute(file, "security.note", "a label"));
    ASSERT_TRUE(set_attribute(file, "trusted.note", "kept by root"));
    ASSERT_EQ(observe(file).mode, 0660u);
    ASSERT_EQ(access_of(file, kAdmitted, kAdmitted), "read write");
    ASSERT_EQ(access_of(file, kGroupMember, kGroup), "nothing");

    AttributesEngine engine(folder.ws(), folder.data());
    writer.prepare(engine, file);
    const Observed before = observe(file);
    const Json r = writer.act(engine);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(read_bytes(file), writer.text_after);
    const Observed after = observe(file);
    EXPECT_NE(after.inode, before.inode) << "replaced by a new file";
    expect_kept(before, after);
    EXPECT_EQ(access_of(file, kAdmitted, kAdmitted), "read write");
    EXPECT_EQ(access_of(file, kGroupMember, kGroup), "nothing");
  }
}

// An engine run as user 1001, the file's owner: it may give a new file the list and the user
// attribute, but not the label root put on the file (only a privileged process sets security.*
// names). Each writer then rewrites the file in place, so it keeps everything, label included.
TEST(KeptAttributes, AFileWhoseLabelTheEngineMayNotSetIsRewrittenInPlaceByEachWriter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to label files and start a user's engine";
  if (!run_program({"setpriv", "--version"}).status.ok()) GTEST_SKIP() << "no setpriv here";
  constexpr uid_t kEngineUser = 1001;
  constexpr uid_t kNamed = 1003;
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.method);
    AttributesFolder folder;
    const fs::path file = folder.file();
    put_text(file, "old text\n");
    give_engine_folders(folder, kEngineUser);
    ASSERT_EQ(::chown(file.c_str(), kEngineUser, kGroup), 0);
    ASSERT_TRUE(set_attribute(file, "system.posix_acl_access",
                              posix_acl_value({{kAclUserObj, 6},
                                               {kAclUser, 6, kNamed},
                                               {kAclGroupObj, 0},
                                               {kAclMask, 6},
                                               {kAclOther, 0}})));
    ASSERT_TRUE(set_attribute(file, "user.note", "who may read this"));
    ASSERT_TRUE(set_attribute(file, "security.note", "a label"));

    AttributesEngine engine(folder.ws(), folder.data(), kEngineUser);
    writer.prepare(engine, file);
    const Observed before = observe(file);
    const Json r = writer.act(engine);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(read_bytes(file), writer.text_after);
    const Observed after = observe(file);
    EXPECT_EQ(after.inode, before.inode) << "rewritten in place";
    expect_kept(before, after);
    EXPECT_EQ(access_of(file, kNamed, kNamed), "read write");
    EXPECT_EQ(access_of(file, kGroupMember, kGroup), "nothing");
    EXPECT_EQ(strays_in(folder.ws()), std::vector<std::string>{});
  }
}

// The workspace on a 16 MB ext2 image, where nothing can be reserved, filled up to about 1 MB; the
// engine's data outside it. A 1.35 MB file with a second name: an fs_write or fs_apply_patch
// that makes it 3.6 MB answers the disk-full error with the old text whole under both names; one
// that makes it 1.8 MB is seen under both.
TEST(KeptAttributes, AFileWithTwoNamesKeepsItsOldTextInBothWhenNothingCanBeReserved) {
  TempDir dir;
  SmallExt2 disk(dir.path() / "disk", 16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount an ext2 image here";
  const fs::path ws = disk.path();
  const fs::path file = ws / "big.txt";
  const fs::path second = ws / "docs" / "same-file.txt";
  AttributesEngine engine(ws, dir.path() / "data");
  const std::string old_text(1350 << 10, 'o');

  struct Case {
    const char* method;
    std::size_t grown_by;
    bool fits;
  };
  const Case cases[] = {
      {"fs_write", (3600 - 1350) << 10, false},
      {"fs_apply_patch", (3600 - 1350) << 10, false},
      {"fs_write", (1800 - 1350) << 10, true},
      {"fs_apply_patch", (1800 - 1350) << 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.fits ? ", fits" : ", does not fit"));
    fs::remove_all(ws / "node_modules");
    fs::remove(file);
    fs::remove(second);
    put_text(file, old_text);
    fs::create_directories(second.parent_path());
    fs::create_hard_link(file, second);
    // The rest of the disk taken by a file no snapshot takes, up to about 1 MB.
    struct statvfs st;
    ASSERT_EQ(::statvfs(ws.c_str(), &st), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    put_text(ws / "node_modules" / "filler", std::string(free - (1 << 20) - free / 200, 'f'));

    // Both add the same text: a patch line of `grown_by` bytes less its newline.
    const std::string added(c.grown_by - 1, 'n');
    const std::string new_text = old_text + added + "\n";
    const Json r =
        std::string_view(c.method) == "fs_write"
            ? engine.call("fs_write", {{"path", "big.txt"}, {"content", new_text}})
            : engine.call("fs_apply_patch", {{"path", "big.txt"}, {"patch", "+" + added}});
    const std::string& expected = c.fits ? new_text : old_text;
    if (c.fits) {
      EXPECT_TRUE(r.contains("result")) << r.dump().substr(0, 300);
    } else {
      ASSERT_TRUE(r.contains("error")) << r.dump().substr(0, 300);
      EXPECT_EQ(r["error"]["message"], "IO error: No space left on device (os error 28)");
    }
    for (const fs::path& name : {file, second}) {
      const std::string now = read_bytes(name);
      EXPECT_TRUE(now == expected) << name << ": " << now.size() << " bytes";
    }
    EXPECT_EQ(fs::hard_link_count(file), 2u);
  }
}

// The same workspace on ext2 with 1 KiB blocks, every block taken but one. A file of 13 blocks
// with a second name, its tenth block a hole that the indirect block mapping its thirteenth makes
// up for in its block count: an fs_write of 14 blocks answers the disk-full error with the old
// text (and the hole's zeros) whole under both names; over the same file without the hole, it
// takes the free block and is seen under both.
TEST(KeptAttributes, AHoleTheBlockCountDoesNotShowKeepsTheOldTextInBothNamesWhenTheDiskIsFull) {
  TempDir dir;
  SmallExt2 disk(dir.path() / "disk", 16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount an ext2 image here";
  const fs::path ws = disk.path();
  struct statvfs st;
  ASSERT_EQ(::statvfs(ws.c_str(), &st), 0);
  constexpr std::size_t kBlock = 1024;
  if (st.f_bsize != kBlock) GTEST_SKIP() << "the image has blocks of " << st.f_bsize;
  const fs::path file = ws / "holed.txt";
  const fs::path second = ws / "docs" / "same-file.txt";
  AttributesEngine engine(ws, dir.path() / "data");
  const std::string new_text(14 * kBlock, 'n');

  for (const bool holed : {true, false}) {
    SCOPED_TRACE(holed ? "with a hole" : "without a hole");
    fs::remove_all(ws / "node_modules");
    fs::remove(file);
    fs::remove(second);
    std::string old_text;
    for (std::size_t b = 0; b < 13; ++b) {
      old_text += std::string(kBlock, holed && b == 9 ? '\0' : static_cast<char>('a' + b));
    }
    {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      for (std::size_t b = 0; b < 13; ++b) {
        if (holed && b == 9) continue;
        EXPECT_EQ(
            ::pwrite(fd, old_text.data() + b * kBlock, kBlock, static_cast<off_t>(b * kBlock)),
            static_cast<ssize_t>(kBlock));
      }
      ::close(fd);
    }
    fs::create_directories(second.parent_path());
    fs::create_hard_link(file, second);
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    if (holed) {
      ASSERT_EQ(before.st_blocks * 512, static_cast<blkcnt_t>(13 * kBlock))
          << "the count shows the hole";
    }
    // The rest of the disk taken by files no snapshot takes.
    ASSERT_TRUE(disk.fill_leaving(ws / "node_modules", 1));

    const Json r = engine.call("fs_write", {{"path", "holed.txt"}, {"content", new_text}});
    if (holed) {
      ASSERT_TRUE(r.contains("error")) << r.dump().substr(0, 300);
      EXPECT_EQ(r["error"]["message"], "IO error: No space left on device (os error 28)");
    } else {
      EXPECT_TRUE(r.contains("result")) << r.dump().substr(0, 300);
    }
    for (const fs::path& name : {file, second}) {
      const std::string now = read_bytes(name);
      EXPECT_TRUE(now == (holed ? old_text : new_text))
          << name << ": " << now.size() << " bytes, " << std::count(now.begin(), now.end(), 'n')
          << " of them new";
    }
    EXPECT_EQ(fs::hard_link_count(file), 2u);
  }
}

// An engine run as a user of group 100 over a 0664 file whose owner or group it may not give a
// new file: each writer rewrites the file in place, so it keeps its owner, group and mode with
// the new text (group 100 may still write it). A file of the engine's own user in a group it may
// give is replaced by a new one, with the same owner, group and mode.
TEST(KeptAttributes, AFileWhoseOwnerOrGroupTheEngineMayNotGiveIsRewrittenInPlaceByEachWriter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away and start a user's engine";
  if (!run_program({"setpriv", "--version"}).status.ok()) GTEST_SKIP() << "no setpriv here";
  struct Case {
    const char* what;
    uid_t engine;
    uid_t owner;
    bool in_place;
  };
  const Case cases[] = {
      {"uid 1000 over 0:100", kOwner, 0, true},
      {"uid 1001 over 1000:100", kAdmitted, kOwner, true},
      {"uid 1000 over its own 1000:100", kOwner, kOwner, false},
  };
  for (const Case& c : cases) {
    for (const Writer& writer : writers()) {
      SCOPED_TRACE(std::string(c.what) + ", " + writer.method);
      AttributesFolder folder;
      const fs::path file = folder.file();
      give_engine_folders(folder, c.engine);
      put_text(file, "old text\n");
      ASSERT_EQ(::chown(file.c_str(), c.owner, kGroup), 0);
      ASSERT_EQ(::chmod(file.c_str(), 0664), 0);

      AttributesEngine engine(folder.ws(), folder.data(), c.engine, {kGroup});
      writer.prepare(engine, file);
      const Observed before = observe(file);
      const Json r = writer.act(engine);
      ASSERT_TRUE(r.contains("result")) << r.dump();
      EXPECT_EQ(read_bytes(file), writer.text_after);
      const Observed after = observe(file);
      EXPECT_EQ(after.inode == before.inode, c.in_place);
      expect_kept(before, after);
      EXPECT_EQ(after.uid, c.owner);
      EXPECT_EQ(after.gid, kGroup);
      EXPECT_EQ(after.mode, 0664u);
      EXPECT_EQ(access_of(file, kGroupMember, kGroup), "read write");
      EXPECT_EQ(strays_in(folder.ws()), std::vector<std::string>{});
    }
  }
}

// An engine run as uid 1000 over files of root's: `fs_write` rewrites a 0622 one, which it may
// write but not read, in place (root keeps it, with its mode); a 0644 one, which it may not
// write, each writer refuses with the permission error, the file untouched.
TEST(KeptAttributes, ARootFileIsRewrittenInPlaceWhereTheEngineMayWriteItAndRefusedWhereNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away and start a user's engine";
  if (!run_program({"setpriv", "--version"}).status.ok()) GTEST_SKIP() << "no setpriv here";
  {
    SCOPED_TRACE("fs_write of a root 0622 file");
    AttributesFolder folder;
    const fs::path file = folder.file();
    give_engine_folders(folder, kOwner);
    put_text(file, "old text\n");
    ASSERT_EQ(::chmod(file.c_str(), 0622), 0);
    AttributesEngine engine(folder.ws(), folder.data(), kOwner, {kGroup});
    const Observed before = observe(file);
    const Json r = engine.call("fs_write", {{"path", "secret.txt"}, {"content", "new text\n"}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(read_bytes(file), "new text\n");
    const Observed after = observe(file);
    EXPECT_EQ(after.inode, before.inode) << "rewritten in place";
    expect_kept(before, after);
    EXPECT_EQ(after.uid, 0u);
    EXPECT_EQ(after.mode, 0622u);
    EXPECT_EQ(strays_in(folder.ws()), std::vector<std::string>{});
  }
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(std::string(writer.method) + " of a root 0644 file");
    AttributesFolder folder;
    const fs::path file = folder.file();
    give_engine_folders(folder, kOwner);
    put_text(file, "old text\n");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    AttributesEngine engine(folder.ws(), folder.data(), kOwner, {kGroup});
    writer.prepare(engine, file);
    const Observed before = observe(file);
    const std::string text = read_bytes(file);
    const Json r = writer.act(engine);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["message"], "IO error: Permission denied (os error 13)");
    EXPECT_EQ(read_bytes(file), text);
    const Observed after = observe(file);
    EXPECT_EQ(after.inode, before.inode);
    expect_kept(before, after);
    EXPECT_EQ(strays_in(folder.ws()), std::vector<std::string>{});
  }
}

// The workspace folder append-only (chattr +a), so that its entries can be neither renamed nor
// removed: each writer rewrites the file in place; where the file is append-only itself, each
// refuses as a write to it would. Neither leaves a hidden name in the folder.
TEST(KeptAttributes, AFileInAnAppendOnlyFolderIsRewrittenInPlaceOrRefusedLeavingNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set the append-only flag";
  for (const bool file_too : {false, true}) {
    for (const Writer& writer : writers()) {
      SCOPED_TRACE(std::string(writer.method) + (file_too ? ", the file append-only too" : ""));
      AttributesFolder folder;
      const fs::path file = folder.file();
      put_text(file, "old text\n");
      AttributesEngine engine(folder.ws(), folder.data());
      writer.prepare(engine, file);
      const Observed before = observe(file);
      const std::string text = read_bytes(file);
      testing_support::InodeFlag folder_flag(folder.ws(), FS_APPEND_FL);
      if (!folder_flag.set()) GTEST_SKIP() << "the workspace's file system refuses chattr +a";
      std::optional<testing_support::InodeFlag> file_flag;
      if (file_too) ASSERT_TRUE(file_flag.emplace(file, FS_APPEND_FL).set());

      const Json r = writer.act(engine);
      if (file_too) {
        ASSERT_TRUE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["error"]["message"], "IO error: Operation not permitted (os error 1)");
        EXPECT_EQ(read_bytes(file), text);
      } else {
        ASSERT_TRUE(r.contains("result")) << r.dump();
        EXPECT_EQ(read_bytes(file), writer.text_after);
      }
      const Observed after = observe(file);
      EXPECT_EQ(after.inode, before.inode);
      expect_kept(before, after);
      EXPECT_EQ(strays_in(folder.ws()), std::vector<std::string>{});
    }
  }
}

// A tool with a file capability (cap_net_raw+ep) given other bytes by each writer (fs_write also
// with base64 content) has none afterwards, as a file written in place would not; a restore that
// finds the tool's bytes already there leaves the file alone, capability and all.
TEST(KeptAttributes, NewBytesNeverCarryTheCapabilityOfTheFileTheyReplace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file a capability";
  const std::string capability = file_capability_value(kCapNetRaw, true);
  std::vector<Writer> all = writers();
  all.push_back({"fs_write in base64", [](AttributesEngine&, const fs::path&) {},
                 [](AttributesEngine& e) {
                   return e.call("fs_write", {{"path", "secret.txt"},
                                              {"content", "bmV3IHRleHQK"},
                                              {"encoding", "base64"}});
                 },
                 "new text\n"});
  for (const Writer& writer : all) {
    SCOPED_TRACE(writer.method);
    AttributesFolder folder;
    const fs::path file = folder.file();
    put_text(file, "old text\n");
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
    AttributesEngine engine(folder.ws(), folder.data());
    writer.prepare(engine, file);
    ASSERT_TRUE(set_attribute(file, "security.capability", capability));
    const Json r = writer.act(engine);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(read_bytes(file), writer.text_after);
    EXPECT_EQ(attributes_of(file), (std::map<std::string, std::string>{}));
    EXPECT_EQ(observe(file).mode, 0755u);
  }
  {
    SCOPED_TRACE("restore_snapshot of the bytes already there");
    AttributesFolder folder;
    const fs::path file = folder.file();
    put_text(file, "old text\n");
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
    ASSERT_TRUE(set_attribute(file, "security.capability", capability));
    AttributesEngine engine(folder.ws(), folder.data());
    const std::string tree = engine.snapshot().first;
    const Observed before = observe(file);
    const Json r = engine.call("restore_snapshot", {{"tree_hash", tree}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    const Observed after = observe(file);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.attributes.at("security.capability"), capability);
  }
}
}  // namespace kept_attributes_e2e
}  // namespace zv::e2e
