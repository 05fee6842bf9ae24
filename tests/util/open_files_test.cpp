#include "util/open_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace zv {
namespace {

// A pipe carrying `bytes` and then its end: a stream with no size to judge by.
class PipeOf {
 public:
  explicit PipeOf(std::string bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end_ = UniqueFd(fds[0]);
    writer_ = std::thread([fd = fds[1], bytes = std::move(bytes)] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  // What the reader left is drained, so the writer ends without a broken pipe.
  ~PipeOf() {
    char buffer[4096];
    while (::read(read_end_.get(), buffer, sizeof buffer) > 0) {
    }
    writer_.join();
  }
  int fd() const { return read_end_.get(); }

 private:
  UniqueFd read_end_;
  std::thread writer_;
};

// Counted while reading: a stream of exactly the bound is read whole, and its text never keeps
// room for more than the bound; one byte more is refused.
TEST(ReadAtMostTest, AStreamIsStoppedOneBytePastTheBound) {
  const std::string bytes(150'000, 'b');
  {
    PipeOf pipe(bytes);
    auto read = read_at_most(pipe.fd(), bytes.size());
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, bytes);
    EXPECT_LE((*read)->capacity(), bytes.size());
  }
  {
    PipeOf pipe(bytes);
    auto read = read_at_most(pipe.fd(), bytes.size() - 1);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, std::nullopt);
  }
  {
    PipeOf pipe("");
    auto read = read_at_most(pipe.fd(), 0);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, "");
  }
}

}  // namespace
}  // namespace zv
