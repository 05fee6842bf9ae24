// A small ext2 file system, an image file loop-mounted on a folder inside a test's own temporary
// folder: one without fallocate, for a test that fills a disk where nothing can be reserved.
// Unmounted (which frees its loop device) and removed when the test is done. Tests run as root;
// where making or mounting the image is refused all the same, `mounted()` is false and the test
// skips.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

extern char** environ;

namespace zv::testing_support {

class SmallExt2 {
 public:
  SmallExt2(const std::filesystem::path& at, std::uint64_t bytes)
      : path_(at), image_(at.string() + ".img") {
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool sized = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    ::close(fd);
    // No blocks kept for root, so the space a test sees free is the space it can fill.
    mounted_ = sized && run({"mkfs.ext2", "-q", "-F", "-m", "0", image_.string()}) &&
               run({"mount", "-o", "loop", image_.string(), path_.string()});
    if (mounted_) ::chmod(path_.c_str(), 0777);
  }
  SmallExt2(const SmallExt2&) = delete;
  SmallExt2& operator=(const SmallExt2&) = delete;
  // Lazily, so that a descriptor a failed test still holds does not keep the mount; the loop
  // device mount(8) set up goes with the last use of the mount.
  ~SmallExt2() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove(image_, ec);
  }

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return path_; }

  // Takes every free block with files in `folder` (inside the mount; made here) but `spare` of
  // them (at most 12, so that no block maps them): whether exactly that many are free then.
  bool fill_leaving(const std::filesystem::path& folder, std::uint64_t spare) const {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    struct statvfs fs;
    if (::statvfs(path_.c_str(), &fs) != 0) return false;
    const std::string block(fs.f_bsize, 's');
    // The spare blocks are held by a file of their own while the rest is taken.
    const std::filesystem::path spare_file = folder / "spare";
    if (!write_until_full(spare_file, block, spare)) return false;
    // One large file, then a file of one block at a time for what it left: blocks too few for
    // its next one and the blocks that would map it.
    write_until_full(folder / "filler", std::string(64 << 10, 'f'),
                     std::numeric_limits<std::uint64_t>::max());
    for (int i = 0; write_until_full(folder / ("crumb-" + std::to_string(i)), block, 1); ++i) {
    }
    std::filesystem::remove(spare_file, ec);
    return ::statvfs(path_.c_str(), &fs) == 0 && fs.f_bfree == spare;
  }

 private:
  // Writes `chunk` up to `times` times to a new file at `path`: whether every byte was written.
  static bool write_until_full(const std::filesystem::path& path, const std::string& chunk,
                               std::uint64_t times) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool whole = true;
    for (std::uint64_t i = 0; whole && i < times; ++i) {
      for (std::size_t done = 0; whole && done < chunk.size();) {
        const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
        whole = n > 0;
        if (whole) done += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
    return whole;
  }

  // Runs a program found on PATH: whether it exited with 0.
  static bool run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::filesystem::path path_;
  std::filesystem::path image_;
  bool mounted_ = false;
};

}  // namespace zv::testing_support
