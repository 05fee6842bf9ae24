#include "shadow_git/gzip_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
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

// Every member inflated by the engine's reader, or its first failure.
Result<std::string> read_whole_gzip(const std::filesystem::path& path) {
  auto reader = ZV_TRY(GzipFileReader::open(path));
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  while (const std::size_t n = ZV_TRY(reader->read(buffer.data(), buffer.size()))) {
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  return out;
}

std::string inflated(const std::filesystem::path& path) {
  auto whole = read_whole_gzip(path);
  EXPECT_TRUE(whole) << whole.error().display();
  return whole ? *whole : std::string();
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

// Members one after another read as one stream, each one's trailer checked; after the last only
// zero bytes may pad the file, and a member must follow the one before it at once.
TEST(GzipFileReader, EveryMemberIsReadInTurnAndChecked) {
  const std::string a = compressible_bytes(100'000, 11);
  const std::string b = compressible_bytes(50'000, 12);
  const std::string first = zlib_gzip(a);
  const std::string second = zlib_gzip(b);
  std::string second_bad_crc = second;
  second_bad_crc[second.size() - 8] ^= 0x04;
  std::string second_bad_length = second;
  second_bad_length[second.size() - 3] ^= 0x01;
  // The first member ends one byte before a read buffer does: the next one's magic bytes come in
  // two reads.
  const std::string ending_a_byte_early =
      testing::gzip_data_ending_at(a, GzipFileReader::kReadBuffer, GzipFileReader::kReadBuffer - 9);
  ASSERT_EQ(ending_a_byte_early.size() % GzipFileReader::kReadBuffer,
            GzipFileReader::kReadBuffer - 1);
  struct Case {
    const char* what;
    std::string file;
    std::string inflated;
    const char* failure;  // null: success
  };
  const Case cases[] = {
      {"two members", first + second, a + b, nullptr},
      {"an empty member between", first + zlib_gzip("") + second, a + b, nullptr},
      {"magic bytes split between reads", ending_a_byte_early + second, a + b, nullptr},
      {"zero bytes padding the end", first + second + std::string(40'000, '\0'), a + b, nullptr},
      {"a wrong CRC-32 in the second",
       first + second_bad_crc,
       {},
       "IO error: incorrect data check"},
      {"a wrong length in the second",
       first + second_bad_length,
       {},
       "IO error: incorrect length check"},
      {"the second cut short",
       first + second.substr(0, second.size() / 2),
       {},
       "IO error: unexpected end of gzip data"},
      {"the second's header alone",
       first + second.substr(0, 10),
       {},
       "IO error: unexpected end of gzip data"},
      {"bytes that are no member", first + "trailing bytes", {}, "IO error: not gzip data"},
      {"a damaged magic byte", first + "\x1e" + second.substr(1), {}, "IO error: not gzip data"},
      {"a member after zero padding",
       first + std::string(512, '\0') + second,
       {},
       "IO error: not gzip data"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "m.gz";
    testing::write_file(path, c.file);
    const Result<std::string> whole = read_whole_gzip(path);
    if (c.failure == nullptr) {
      ASSERT_TRUE(whole) << c.what << ": " << whole.error().display();
      EXPECT_TRUE(*whole == c.inflated) << c.what;
    } else {
      ASSERT_FALSE(whole) << c.what;
      EXPECT_EQ(whole.error().display(), c.failure) << c.what;
    }
  }
}

// What is read is bounded by the file as it was when the reader was made, not by what a writer
// appends afterwards.
TEST(GzipFileReader, AFileThatGrowsIsReadAsFarAsItReachedAtTheStart) {
  TempDir dir;
  const auto path = dir.path() / "g.gz";
  const std::string a = compressible_bytes(70'000, 21);
  testing::write_file(path, zlib_gzip(a));
  auto reader = GzipFileReader::open(path);
  ASSERT_TRUE(reader);
  {
    std::ofstream more(path, std::ios::binary | std::ios::app);
    more << zlib_gzip("appended");
  }
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  while (true) {
    auto n = (*reader)->read(buffer.data(), buffer.size());
    ASSERT_TRUE(n) << n.error().display();
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  EXPECT_TRUE(out == a);
}

// The bytes of a file from `fd`, read by position.
std::string bytes_of_descriptor(int fd) {
  std::string out;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// A reader with a copy writes there the members it read, one after another, and none of the
// zero padding after the last, whether the padding is written zeros or a hole of 4 GiB (skipped
// unread: the test's disk holds no such file); a file that is not gzip data fails at its start
// with nothing copied, however large it claims to be; padding followed by anything else fails.
TEST(GzipFileReader, ACopyHoldsTheMembersAndNoPadding) {
  const std::string first = zlib_gzip(compressible_bytes(100'000, 3));
  const std::string second = zlib_gzip(compressible_bytes(70'000, 4));
  constexpr std::uint64_t kHole = 4ULL << 30;
  struct Case {
    const char* what;
    std::string data;
    std::uint64_t hole_after = 0;  // the file's size made this much larger by a hole
    std::string after_hole;
    const char* failure = nullptr;
    std::string copied;
  };
  const Case cases[] = {
      {"two members", first + second, 0, "", nullptr, first + second},
      {"written zero padding", first + std::string(100'000, '\0'), 0, "", nullptr, first},
      {"a 4 GiB hole", first + std::string(10, '\0'), kHole, "", nullptr, first},
      {"a hole, then zeros", first, kHole, std::string(70'000, '\0'), nullptr, first},
      {"a hole, then a byte", first, 1 << 20, std::string(1, 'x'), "IO error: not gzip data",
       first},
      {"not gzip data", "NOT GZIP" + std::string(100'000, 'x'), kHole, "",
       "IO error: not gzip data", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "padded.gz";
    testing::write_file(path, c.data);
    if (c.hole_after > 0) {
      UniqueFd grow(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      const off_t end = static_cast<off_t>(c.data.size() + c.hole_after);
      ASSERT_EQ(::ftruncate(grow.get(), end), 0) << c.what;
      if (!c.after_hole.empty()) {
        ASSERT_EQ(::pwrite(grow.get(), c.after_hole.data(), c.after_hole.size(), end),
                  static_cast<ssize_t>(c.after_hole.size()))
            << c.what;
      }
    }
    UniqueFd copy(::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(copy) << c.what;
    UniqueFd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto reader = GzipFileReader::over(std::move(source), copy.get());
    ASSERT_TRUE(reader) << c.what;
    const VoidResult read = (*reader)->read_to_end();
    if (c.failure == nullptr) {
      EXPECT_TRUE(read) << c.what << ": " << read.error().display();
      EXPECT_TRUE(bytes_of_descriptor(copy.get()) == c.copied) << c.what;
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().display(), c.failure) << c.what;
    }
    if (c.copied.empty()) {
      EXPECT_EQ(::lseek(copy.get(), 0, SEEK_END), 0) << c.what;
    }
  }
}

}  // namespace
}  // namespace zv
