#include "util/data_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/temp_dir.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

mode_t data_dir_mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A place made here is private (whatever the umask), with the folders on the way as the umask
// says; a place that exists keeps its mode, 0755 included (what a clone makes). Folders on the
// way that the umask leaves open to every user are refused before the place is made in them.
TEST(DataDirectory, AFreshPlaceIsMadePrivateAndAnExistingGoodOneIsTaken) {
  testing_support::TempDir dir;
  const mode_t old_umask = ::umask(0);
  const fs::path loose = dir.path() / "deep/er/.ostrel";
  const auto refused = open_data_directory(loose, DataDirOrigin::Named);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find(
                "lies inside " + (dir.path() / "deep/er").string() +
                ", which may be written by its group or by others (mode 0777) and has no sticky "
                "bit"),
            std::string::npos)
      << refused.error().display();
  EXPECT_EQ(data_dir_mode_of(dir.path() / "deep/er"), 0777u);
  EXPECT_FALSE(fs::exists(loose));
  for (const DataDirOrigin origin : {DataDirOrigin::Default, DataDirOrigin::Named}) {
    const fs::path folder = dir.path() / (origin == DataDirOrigin::Default ? "ws" : "named");
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    const fs::path place = folder / ".ostrel";
    auto opened = open_data_directory(place, origin);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(data_dir_mode_of(place), 0700u);
    EXPECT_EQ(opened->real_path, fs::canonical(place));
  }
  ::umask(old_umask);

  const fs::path existing = dir.path() / "existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  ASSERT_TRUE(open_data_directory(existing, DataDirOrigin::Default));
  ASSERT_TRUE(open_data_directory(existing.string() + "/", DataDirOrigin::Default));
  EXPECT_EQ(data_dir_mode_of(existing), 0755u);
}

// Every folder on the real path above the place, up to "/", is one that no user but root and the
// engine's own may rename entries in: owned by one of them, and written by no one else unless its
// sticky bit is set. The first that is not is named; a link on the way counts for nothing, as the
// path used is the real one.
TEST(DataDirectory, EveryFolderAboveItIsOneNoOtherUserCanRenameIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders away needs root";
  struct Case {
    const char* name;
    std::function<void(const fs::path& a, const fs::path& b)> make;  // a/b/.ostrel is the place
    std::string refused_at;                                          // "a", "a/b" or empty: taken
    std::string why;
  };
  const auto give = [](const fs::path& p, mode_t mode, uid_t owner) {
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    ASSERT_EQ(::chown(p.c_str(), owner, static_cast<gid_t>(-1)), 0);
  };
  const std::string other = "is owned by another user (uid 4242; the engine runs as uid 0)";
  const std::string open_to = "may be written by its group or by others (mode ";
  const Case cases[] = {
      {"all root's", [](const fs::path&, const fs::path&) {}, "", ""},
      {"parent of another user", [&](const fs::path&, const fs::path& b) { give(b, 0755, 4242); },
       "a/b", other},
      {"grandparent of another user",
       [&](const fs::path& a, const fs::path&) { give(a, 0755, 4242); }, "a", other},
      {"grandparent its group may write",
       [&](const fs::path& a, const fs::path&) { give(a, 0775, 0); }, "a",
       open_to + "0775) and has no sticky bit"},
      {"parent anyone may write", [&](const fs::path&, const fs::path& b) { give(b, 0757, 0); },
       "a/b", open_to + "0757) and has no sticky bit"},
      {"sticky folders anyone may write",
       [&](const fs::path& a, const fs::path& b) {
         give(a, 01777, 0);
         give(b, 01777, 0);
       },
       "", ""},
      {"a link on the way in another user's folder",
       [&](const fs::path& a, const fs::path& b) {
         const fs::path real = a.parent_path() / "real";
         fs::create_directory(real);
         fs::rename(b, real / "b");
         fs::create_directory_symlink(real / "b", b);
         give(a, 0755, 4242);
       },
       "", ""},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    const fs::path a = dir.path() / "a";
    const fs::path b = a / "b";
    fs::create_directories(b);
    ::chmod(a.c_str(), 0755);
    ::chmod(b.c_str(), 0755);
    c.make(a, b);
    const fs::path place = b / ".ostrel";
    const auto opened = open_data_directory(place, DataDirOrigin::Named);
    if (c.refused_at.empty()) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().display();
      EXPECT_EQ(opened->real_path, fs::canonical(place)) << c.name;
      continue;
    }
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().display(),
              "Configuration error: The data directory " + place.string() + " lies inside " +
                  (dir.path() / c.refused_at).string() + ", which " + c.why +
                  "; --data-dir names another place for the engine's data")
        << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(place))) << c.name;
  }
}

// What stands at the data directory's name, each origin's verdict: empty = taken, else a piece
// of the refusal. Every refusal is a Config error naming the place and --data-dir.
TEST(DataDirectory, APlaceBreakingARuleIsRefusedWithWhy) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& place, const fs::path& outside)> make;
    std::string as_default;
    std::string as_named;
  };
  const auto folder_with = [](mode_t mode, uid_t owner) {
    return [=](const fs::path& place, const fs::path&) {
      fs::create_directory(place);
      ASSERT_EQ(::chmod(place.c_str(), mode), 0);
      ASSERT_EQ(::chown(place.c_str(), owner, static_cast<gid_t>(-1)), 0);
    };
  };
  const uid_t me = ::geteuid();
  const std::string linked = "is a symbolic link";
  const std::string writable = "may be written by its group or by others";
  const Case cases[] = {
      {"link to a good folder",
       [](const fs::path& place, const fs::path& outside) {
         fs::create_directory(outside);
         ::chmod(outside.c_str(), 0700);
         fs::create_directory_symlink(outside, place);
       },
       linked, ""},
      {"dangling link",
       [](const fs::path& place, const fs::path& outside) { fs::create_symlink(outside, place); },
       linked, "No such file or directory"},
      {"file", [](const fs::path& place, const fs::path&) { std::ofstream(place) << "x"; },
       "is not a folder", "is not a folder"},
      {"mode 0777", folder_with(0777, me), writable + " (mode 0777)", writable},
      {"mode 0770", folder_with(0770, me), writable + " (mode 0770)", writable},
      {"mode 0757", folder_with(0757, me), writable + " (mode 0757)", writable},
      {"mode 1777", folder_with(01777, me), writable + " (mode 1777)", writable},
      {"mode 0755", folder_with(0755, me), "", ""},
      {"mode 0711", folder_with(0711, me), "", ""},
  };
  for (const Case& c : cases) {
    for (const DataDirOrigin origin : {DataDirOrigin::Default, DataDirOrigin::Named}) {
      testing_support::TempDir dir;
      const fs::path place = dir.path() / ".ostrel";
      const fs::path outside = dir.path() / "outside";
      c.make(place, outside);
      const std::string& expected = origin == DataDirOrigin::Default ? c.as_default : c.as_named;
      const auto opened = open_data_directory(place, origin);
      const std::string what =
          std::string(c.name) + (origin == DataDirOrigin::Default ? " (default)" : " (named)");
      if (expected.empty()) {
        EXPECT_TRUE(opened) << what << ": " << opened.error().display();
        continue;
      }
      ASSERT_FALSE(opened) << what;
      EXPECT_NE(opened.error().display().find(expected), std::string::npos)
          << what << ": " << opened.error().display();
      if (opened.error().kind() == ZevirodevError::Kind::Config) {
        EXPECT_EQ(opened.error().display().find("Configuration error: The data directory " +
                                                place.string() + " "),
                  0u)
            << opened.error().display();
        EXPECT_NE(opened.error().display().find("--data-dir names another place"),
                  std::string::npos);
      }
      // Nothing is made where a link points.
      EXPECT_TRUE(!fs::exists(outside) || fs::is_empty(outside)) << what;
    }
  }
}

// Another user's folder is refused from either origin, also behind a link the user named.
TEST(DataDirectory, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  testing_support::TempDir dir;
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0700);
  ASSERT_EQ(::chown(theirs.c_str(), 1000, 1000), 0);
  fs::create_directory_symlink(theirs, dir.path() / "link");
  for (const auto& [place, origin] :
       {std::pair{theirs, DataDirOrigin::Default}, std::pair{theirs, DataDirOrigin::Named},
        std::pair{dir.path() / "link", DataDirOrigin::Named}}) {
    const auto opened = open_data_directory(place, origin);
    ASSERT_FALSE(opened) << place;
    EXPECT_EQ(opened.error().kind(), ZevirodevError::Kind::Config);
    EXPECT_NE(opened.error().display().find(
                  "is owned by another user (uid 1000; the engine runs as uid 0)"),
              std::string::npos)
        << opened.error().display();
  }
}

// A named place behind a link is reached by its real path, and the files it holds are refused
// as links.
TEST(DataDirectory, ANamedLinkLeadsToItsRealPathAndLinkedFilesAreRefused) {
  testing_support::TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "chosen");
  auto opened = open_data_directory(dir.path() / "chosen", DataDirOrigin::Named);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->real_path, fs::canonical(dir.path() / "real"));

  std::ofstream(dir.path() / "real" / "plain") << "x";
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "real" / "zevirodev.db");
  EXPECT_TRUE(opened->refuse_link_at("plain"));
  EXPECT_TRUE(opened->refuse_link_at("missing"));
  const auto refused = opened->refuse_link_at("zevirodev.db");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Configuration error: The data directory's file " +
                (opened->real_path / "zevirodev.db").string() +
                " is a symbolic link; --data-dir names another place for the engine's data");
}

// shadow/ and archives/: made when missing, refused as links (nothing made where they point) or
// as anything but a folder.
TEST(DataDirectory, ItsFoldersAreTakenOnlyAsRealFolders) {
  testing_support::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directory(outside);
  ASSERT_TRUE(ensure_data_folder(dir.path() / "made"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.path() / "made")));
  ASSERT_TRUE(ensure_data_folder(dir.path() / "made"));

  fs::create_directory_symlink(outside, dir.path() / "linked");
  fs::create_symlink(outside / "missing", dir.path() / "dangling");
  std::ofstream(dir.path() / "file") << "x";
  for (const auto& [name, why] :
       {std::pair{"linked", "is a symbolic link"}, std::pair{"dangling", "is a symbolic link"},
        std::pair{"file", "is not a folder"}}) {
    const auto made = ensure_data_folder(dir.path() / name);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().display(), "Configuration error: The data directory's folder " +
                                          (dir.path() / name).string() + " " + why +
                                          "; --data-dir names another place for the engine's data");
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace zv
