#include "util/private_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

std::string read_whole_descriptor(int fd) {
  std::string out;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// The copy holds the file's bytes as they were, whatever is written to the file afterwards, and
// has no name in its folder; it starts at offset 0 and leaves the file's own offset alone.
TEST(PrivateCopy, HoldsTheBytesOfTheStartUnderNoName) {
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "client.bin";
  const fs::path folder = dir.path() / "copies";
  fs::create_directories(folder);
  std::string bytes(300'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(file, std::ios::binary) << bytes;

  UniqueFd source(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(source);
  ASSERT_EQ(::lseek(source.get(), 10, SEEK_SET), 10);
  auto copy = private_copy(source.get(), folder);
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_EQ(::lseek(source.get(), 0, SEEK_CUR), 10);
  EXPECT_EQ(::lseek(copy->get(), 0, SEEK_CUR), 0);
  EXPECT_TRUE(fs::is_empty(folder));

  // Written over and grown after the copy was made.
  ASSERT_EQ(::pwrite(source.get(), "changed", 7, 0), 7);
  ASSERT_EQ(::pwrite(source.get(), "more", 4, static_cast<off_t>(bytes.size())), 4);
  EXPECT_TRUE(read_whole_descriptor(copy->get()) == bytes);

  EXPECT_FALSE(private_copy(source.get(), dir.path() / "missing"));
}

}  // namespace
}  // namespace zv
