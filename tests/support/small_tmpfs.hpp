// A small tmpfs mounted on a folder inside a test's own temporary folder, so that a test can fill
// a disk without touching any other: unmounted when the test is done. Tests run as root; where
// mounting is refused all the same, `mounted()` is false and the test skips.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace zv::testing_support {

class SmallTmpfs {
 public:
  SmallTmpfs(const std::filesystem::path& at, std::uint64_t bytes) : path_(at) {
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  // Lazily, so that a descriptor a failed test still holds does not keep the mount.
  ~SmallTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

}  // namespace zv::testing_support
