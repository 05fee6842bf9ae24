#include "shadow_git/gzip_stream.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shadow_fixture.hpp"
#include "tar_fixture.hpp"

namespace zv {
namespace {

using testing::read_file;
using testing::run;
using testing::TempDir;
using testing::zlib_gzip;

// Bytes that compress a little but not to nothing: a counter written as text, with some noise.
std::string compressible_bytes(std::size_t size, std::uint32_t seed) {
  std::string out;
  std::uint32_t x = seed;
  while (out.size() < size) {
    x = x * 1664525u + 1013904223u;
    out += std::to_string(out.size() / 7) + static_cast<char>('a' + (x >> 28)) + ' ';
  }
  out.resize(size);
  return out;
}

// The whole member inflated by the engine's reader.
std::string inflated(const std::filesystem::path& path) {
  auto reader = GzipFileReader::open(path);
  EXPECT_TRUE(reader) << reader.error().display();
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  while (true) {
    auto n = (*reader)->read(buffer.data(), buffer.size());
    EXPECT_TRUE(n) << n.error().display();
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return out;
}

TEST(GzipFileWriter, PlainWritingGivesZlibsOwnGzipBytes) {
  TempDir dir;
  const std::string bytes = compressible_bytes(300'000, 1);
  auto out = GzipFileWriter::create(dir.path() / "a.gz");
  ASSERT_TRUE(out);
  ASSERT_TRUE((*out)->write(bytes.substr(0, 1000)));
  ASSERT_TRUE((*out)->write(bytes.substr(1000)));
  ASSERT_TRUE((*out)->finish());
  EXPECT_EQ(read_file(dir.path() / "a.gz"), zlib_gzip(bytes));
}

// A reserved part filled in later and pieces compressed on the writer's thread, in every mix with
// plain writes: the member reads back as the bytes in their order, and gzip's own check (CRC-32
// and length) accepts it.
TEST(GzipFileWriter, ReservedBytesAndBackgroundPiecesReadBackInOrder) {
  struct Step {
    enum Kind { Plain, Reserve, Background } kind;
    std::size_t size;
  };
  const std::vector<std::vector<Step>> cases = {
      {{Step::Reserve, 512}},
      {{Step::Reserve, 0}, {Step::Plain, 10}},
      {{Step::Plain, 70'000},
       {Step::Reserve, 512},
       {Step::Background, 1 << 20},
       {Step::Background, 300'000},
       {Step::Plain, 1024}},
      {{Step::Plain, 3}, {Step::Reserve, 65'535}, {Step::Plain, 5}, {Step::Background, 100}},
      {{Step::Background, 200'000}, {Step::Plain, 7}, {Step::Reserve, 1}, {Step::Background, 9}},
  };
  std::uint32_t seed = 2;
  for (const auto& steps : cases) {
    TempDir dir;
    const auto path = dir.path() / "m.gz";
    auto out = GzipFileWriter::create(path);
    ASSERT_TRUE(out);
    std::string expected;
    std::string reserved;
    std::size_t reserved_at = 0;
    for (const Step& step : steps) {
      const std::string bytes = compressible_bytes(step.size, seed++);
      switch (step.kind) {
        case Step::Plain:
          ASSERT_TRUE((*out)->write(bytes));
          break;
        case Step::Reserve:
          ASSERT_TRUE((*out)->reserve(bytes.size()));
          reserved = bytes;
          reserved_at = expected.size();
          break;
        case Step::Background:
          (*out)->write_in_background(bytes);
          break;
      }
      expected += bytes;
    }
    ASSERT_TRUE((*out)->fill_reserved(reserved));
    ASSERT_TRUE((*out)->finish());
    ASSERT_EQ(inflated(path).size(), expected.size()) << steps.size();
    EXPECT_TRUE(inflated(path) == expected) << "reserved at " << reserved_at;
    int status = -1;
    run("gzip -t '" + path.string() + "'", &status);
    EXPECT_EQ(status, 0) << steps.size();
  }
}

TEST(GzipFileWriter, AReservationIsFilledOnceWithItsOwnSize) {
  TempDir dir;
  auto out = GzipFileWriter::create(dir.path() / "r.gz");
  ASSERT_TRUE(out);
  EXPECT_FALSE((*out)->fill_reserved("x"));  // nothing reserved yet
  EXPECT_FALSE((*out)->reserve(GzipFileWriter::kMaxReserved + 1));
  ASSERT_TRUE((*out)->reserve(4));
  EXPECT_FALSE((*out)->reserve(4));  // one per writer
  ASSERT_TRUE((*out)->write("tail"));
  EXPECT_FALSE((*out)->fill_reserved("abc"));
  const auto unfilled = (*out)->finish();
  ASSERT_FALSE(unfilled);
  EXPECT_EQ(unfilled.error().display(),
            "IO error: a reserved part of the gzip stream was never filled");
}

// After a first read, the rest of the member is read and dropped: a whole member ends cleanly,
// one that stops early or whose trailer does not match its data fails with zlib's words.
TEST(GzipFileReader, ReadingToTheEndChecksTheTrailer) {
  const std::string bytes = compressible_bytes(200'000, 9);
  const std::string whole = zlib_gzip(bytes);
  std::string bad_crc = whole;
  bad_crc[whole.size() - 8] ^= 0x10;
  std::string bad_length = whole;
  bad_length[whole.size() - 2] ^= 0x01;
  struct Case {
    const char* what;
    std::string file;
    const char* failure;  // null: success
  };
  const Case cases[] = {
      {"the whole member", whole, nullptr},
      {"cut in the data", whole.substr(0, whole.size() / 2),
       "IO error: unexpected end of gzip data"},
      {"no trailer", whole.substr(0, whole.size() - 8), "IO error: unexpected end of gzip data"},
      {"a wrong CRC-32", bad_crc, "IO error: incorrect data check"},
      {"a wrong length", bad_length, "IO error: incorrect length check"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "m.gz";
    testing::write_file(path, c.file);
    auto reader = GzipFileReader::open(path);
    ASSERT_TRUE(reader) << c.what;
    unsigned char first = 0;
    ASSERT_TRUE((*reader)->read(&first, 1)) << c.what;
    EXPECT_EQ(first, static_cast<unsigned char>(bytes[0])) << c.what;
    const VoidResult rest = (*reader)->read_to_end();
    if (c.failure == nullptr) {
      EXPECT_TRUE(rest) << c.what << ": " << rest.error().display();
      EXPECT_EQ(*(*reader)->read(&first, 1), 0u) << c.what;
    } else {
      ASSERT_FALSE(rest) << c.what;
      EXPECT_EQ(rest.error().display(), c.failure) << c.what;
    }
  }
}

}  // namespace
}  // namespace zv
