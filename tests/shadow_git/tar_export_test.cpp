/*
 * Checks the export of a git tree to a tar.gz file from two sides. Fixture tests build trees in a
 * fresh repository, archive them into the same temporary directory and read the result back with
 * od, gzip and tar. The header tests call tar_entry_headers alone and compare bytes at fixed
 * offsets, with no repository. Blobs and subtrees are written before the tree that names them,
 * since a tree entry holds the id of its object.
 */
#include "shadow_git/tar_export.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "shadow_fixture.hpp"
#include "shadow_git/git_handles.hpp"
#include "shadow_git/tree_builder.hpp"

namespace zv {
namespace {

using testing::run;

class TarExportTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can dereference repo without
  // checking it.
  void SetUp() override {
    auto r = ShadowRepository::init(dir.path() / "shadow");
    ASSERT_TRUE(r) << r.error().display();
    repo.emplace(std::move(*r));
  }

  // ASSERT_ macros cannot be used in a function that returns a value, so a failure is recorded
  // with EXPECT_ and the test goes on with an empty id.
  std::string tree(const std::vector<std::pair<std::string, std::string>>& files) {
    auto id = testing::write_nested_tree(*repo, files);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  }

  // Writes a tree object from raw entries through git itself, which accepts names that the
  // engine's own tree writing refuses.
  std::string literal_tree(const std::string& entries_printf) {
    // The entries are printf's format string inside single quotes, so a quote or a plain percent
    // sign in them would break the command. tr drops the newline that git prints after the id.
    return run("printf '" + entries_printf + "' | git -C '" + repo->path().string() +
               "' hash-object -t tree -w --literally --stdin | tr -d '\\n'");
  }

  // An object id as printf octal escapes (the shell's printf may lack hex escapes).
  static std::string raw_id(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      char esc[8];
      // All three digits are needed: printf reads up to three octal digits, so after a shorter
      // escape it would swallow the "4" of a following "40000". The byte 0a becomes \012.
      std::snprintf(esc, sizeof esc, "\\%03o", std::stoi(hex.substr(i, 2), nullptr, 16));
      out += esc;
    }
    return out;
  }

  std::string sh(const std::string& command) {
    return run("cd '" + dir.path().string() + "' && " + command);
  }

  // Declared before repo, so the repository is destroyed before the directory that holds it.
  testing::TempDir dir;
  std::optional<ShadowRepository> repo;
};

TEST_F(TarExportTest, ArchiveIsReadableAndFixedByteForByte) {
  // x.txt comes from an executable file elsewhere: its mode must not reach the archive.
  const std::string blob_x = run("printf '1\\n' | git -C '" + repo->path().string() +
                                 "' hash-object -w --stdin | tr -d '\\n'");
  const std::string sub = tree({{"z.txt", "2\n"}});
  // Each entry is mode, space, name, NUL and the 20 raw id bytes, in git's name order.
  const std::string root =
      literal_tree("100755 x.txt\\0" + raw_id(blob_x) + "40000 y\\0" + raw_id(sub));
  ASSERT_EQ(root.size(), 40u);

  auto count = write_tree_as_tar_gz(*repo, root, dir.path() / "a.tar.gz");
  ASSERT_TRUE(count) << count.error().display();
  // Only files count: the folder y gets no entry of its own, as the listing below shows too.
  EXPECT_EQ(*count, 2u);
  // The flags and time bytes are zero, so neither a file name nor the time of writing can make two
  // exports differ.
  EXPECT_EQ(sh("od -An -tx1 -N10 a.tar.gz | tr -s ' ' | sed 's/^ //'"),
            "1f 8b 08 00 00 00 00 00 00 ff\n");
  int status = -1;
  run("gzip -t '" + (dir.path() / "a.tar.gz").string() + "'", &status);
  EXPECT_EQ(status, 0);
  const std::string listing = sh("TZ=UTC tar -tvzf a.tar.gz");
  // Both lines must match. TZ=UTC makes time 0 print as 1970-01-01 00:00 whatever the machine's
  // zone.
  EXPECT_EQ(sh("TZ=UTC tar -tvzf a.tar.gz | grep -c '^-rw-r--r-- 0/0 .* 1970-01-01 00:00 '"), "2\n")
      << listing;
  EXPECT_EQ(sh("tar -tzf a.tar.gz"), "x.txt\ny/z.txt\n");
  // Two files of 512 header + 512 padded data bytes are 2048, and the two end blocks add 1024.
  EXPECT_EQ(sh("gzip -dc a.tar.gz | wc -c"), "3072\n");
  EXPECT_EQ(sh("mkdir out && tar -xzf a.tar.gz -C out && cat out/x.txt out/y/z.txt"), "1\n2\n");

  ASSERT_TRUE(write_tree_as_tar_gz(*repo, root, dir.path() / "b.tar.gz"));
  run("cmp -s '" + (dir.path() / "a.tar.gz").string() + "' '" + (dir.path() / "b.tar.gz").string() +
          "'",
      &status);
  EXPECT_EQ(status, 0) << "archiving the same tree twice gave different bytes";
}

TEST_F(TarExportTest, LongPathsGetALongNameEntry) {
  const std::string long_path = std::string(60, 'd') + "/" + std::string(89, 'f');  // 150 bytes
  // Exactly fills the name field, so it needs no long-name entry.
  const std::string exact = std::string(100, 'e');
  const std::string t = tree({{long_path, "long\n"}, {exact, "exact\n"}});
  ASSERT_TRUE(write_tree_as_tar_gz(*repo, t, dir.path() / "l.tar.gz"));
  EXPECT_EQ(sh("tar -tzf l.tar.gz"), long_path + "\n" + exact + "\n");
  // The first header is the long-name entry: its name and type byte.
  EXPECT_EQ(sh("gzip -dc l.tar.gz | head -c 13"), "././@LongLink");
  EXPECT_EQ(sh("gzip -dc l.tar.gz | head -c 157 | tail -c 1"), "L");
  // long name header + data + header + data, then one header + data, then the end blocks
  EXPECT_EQ(sh("gzip -dc l.tar.gz | wc -c"), std::to_string(512 * 4 + 512 * 2 + 1024) + "\n");
}

TEST(TarEntryHeadersTest, FieldLayout) {
  const std::string h = tar_entry_headers("a/b.txt", 1234);
  ASSERT_EQ(h.size(), 512u);
  EXPECT_EQ(h.substr(0, 8), std::string("a/b.txt\0", 8));
  EXPECT_EQ(h.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(h.substr(108, 16), std::string(16, '\0'));  // uid and gid
  // 1234 is 2322 in octal (1024 + 192 + 16 + 2), padded to eleven digits.
  EXPECT_EQ(h.substr(124, 12), std::string("00000002322\0", 12));
  EXPECT_EQ(h.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(h[156], '0');
  EXPECT_EQ(h.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(h.substr(265, 512 - 265), std::string(512 - 265, '\0'));
  // The checksum: the byte sum with the field counted as spaces, six octal digits, NUL, space.
  unsigned sum = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    // Bytes are added unsigned, as a signed char of 0x80 or more would lower the sum.
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  }
  char expected[9];
  std::snprintf(expected, sizeof expected, "%06o", sum);
  EXPECT_EQ(h.substr(148, 8), std::string(expected) + std::string("\0 ", 2));
}

TEST(TarEntryHeadersTest, LongNameFieldIsCutAtAWholeCharacter) {
  struct Case {
    std::string path;
    std::string name_field;  // the own header's name, NUL-terminated when shorter than 100
  };
  const std::string e_acute = "\xC3\xA9";
  const std::vector<Case> cases = {
      // byte 100 is the second byte of "é": the cut falls back to 99 bytes
      {std::string(99, 'a') + e_acute + "/tail", std::string(99, 'a') + '\0'},
      // byte 100 starts a character: all 100 bytes fit, with no NUL
      {std::string(98, 'a') + e_acute + "\xE2\x82\xAC/tail", std::string(98, 'a') + e_acute},
      {std::string(150, 'p'), std::string(100, 'p')},
  };
  for (const auto& c : cases) {
    const std::string h = tar_entry_headers(c.path, 0);
    // Long-name header, one block with the path, then the file's own header.
    ASSERT_EQ(h.size(), 512u * 3) << c.path;
    EXPECT_EQ(h.substr(0, 14), std::string("././@LongLink\0", 14));
    EXPECT_EQ(h[156], 'L');
    char size_field[13];
    // The size counts the path's closing NUL: the 106-byte first path gives 107, octal 153.
    std::snprintf(size_field, sizeof size_field, "%011o", static_cast<unsigned>(c.path.size() + 1));
    EXPECT_EQ(h.substr(124, 12), std::string(size_field) + '\0');
    EXPECT_EQ(h.substr(512, 512), c.path + std::string(512 - c.path.size(), '\0'));
    const std::string own = h.substr(1024);
    EXPECT_EQ(own.substr(0, c.name_field.size()), c.name_field);
    EXPECT_EQ(own[156], '0');
  }
  EXPECT_EQ(tar_entry_headers(std::string(100, 'x'), 0).size(), 512u);
}

TEST_F(TarExportTest, EmptyTreeHoldsOnlyTheEndBlocks) {
  const std::string t = tree({});
  auto count = write_tree_as_tar_gz(*repo, t, dir.path() / "e.tar.gz");
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(sh("gzip -dc e.tar.gz | wc -c"), "1024\n");
  // With the NULs deleted nothing may remain, so both end blocks are all zeros.
  EXPECT_EQ(sh("gzip -dc e.tar.gz | tr -d '\\000' | wc -c"), "0\n");
}

TEST_F(TarExportTest, FailuresBeforeWritingLeaveNoFile) {
  const std::string good = tree({{"a", "1\n"}});
  const std::string blob = run("printf 'x' | git -C '" + repo->path().string() +
                               "' hash-object -w --stdin | tr -d '\\n'");
  const std::string sub = literal_tree("100644 x\\0" + raw_id(blob));
  // The ".." entry holds a tree with x, so walking it yields the path ../x.
  const std::string escaping = literal_tree("40000 ..\\0" + raw_id(sub));
  ASSERT_EQ(escaping.size(), 40u);

  struct Case {
    std::string name, tree;
    std::filesystem::path output;
    std::string message;  // "" = any error of the expected kind
    ZevirodevError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"bad id", "xyz", dir.path() / "bad.tar.gz", "Invalid operation: Invalid OID: xyz",
       ZevirodevError::Kind::InvalidOperation},
      {"missing tree", "abc", dir.path() / "missing.tar.gz", "", ZevirodevError::Kind::Git},
      {"escaping path", escaping, dir.path() / "escape.tar.gz",
       "Invalid operation: Invalid path in tree: ../x", ZevirodevError::Kind::InvalidOperation},
      {"no such directory", good, dir.path() / "no" / "such.tar.gz", "", ZevirodevError::Kind::Io},
  };
  for (const auto& c : cases) {
    auto r = write_tree_as_tar_gz(*repo, c.tree, c.output);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().display();
    // Where the message is empty, only the error's kind is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().display(), c.message) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(c.output)) << c.name;
  }
}

}  // namespace
}  // namespace zv
