#include "util/file_replacement.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

namespace zv {
namespace {

constexpr std::string_view kHiddenPrefix = ".ostrel-";
constexpr std::string_view kHiddenSuffix = ".tmp";
constexpr std::size_t kHiddenDigits = 16;
// Names taken by someone else are passed over; this many in a row is no accident.
constexpr int kNameAttempts = 16;

// 64 random bits per name: a generator per thread, seeded once from the kernel, so a name costs
// no system call.
std::uint64_t next_random() {
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
      seed = static_cast<std::uint64_t>(::getpid()) << 32 ^ reinterpret_cast<std::uintptr_t>(&seed);
    }
    return seed;
  }();
  // splitmix64
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::string hidden_name() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kHiddenPrefix);
  std::uint64_t bits = next_random();
  for (std::size_t i = 0; i < kHiddenDigits; ++i, bits >>= 4) name += kHex[bits & 0xf];
  name += kHiddenSuffix;
  return name;
}

// Linking a descriptor by itself (AT_EMPTY_PATH) needs CAP_DAC_READ_SEARCH; without it the
// kernel answers ENOENT, and the file is linked through its /proc path instead from then on.
std::atomic<bool> empty_path_refused{false};

int link_unnamed(int fd, int dir, const char* name) {
  if (!empty_path_refused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return -1;
    empty_path_refused.store(true, std::memory_order_relaxed);
  }
  char proc_path[32];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, proc_path, dir, name, AT_SYMLINK_FOLLOW);
}

// Room for `length` bytes from the start of `fd`, its size kept; where the file system cannot
// reserve, nothing is done.
VoidResult reserve_room(int fd, std::uint64_t length) {
  if (length == 0) return {};
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
    return fail(last_io_error());
  }
  return {};
}

// File systems without unnamed files answer one of these.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }
// And these, file systems that cannot swap two names.
bool cannot_swap(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Calls `take(name)` with new hidden names until one is free (`take` answers false with errno
// EEXIST for a taken one): the name it took, or the failure.
template <class Take>
Result<std::string> take_hidden_name(Take&& take) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string hidden = hidden_name();
    if (take(hidden.c_str())) return hidden;
    if (errno != EEXIST) return fail(last_io_error());
  }
  return fail(ZevirodevError::IoErrno(EEXIST));
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_ctim};
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         change_time.tv_sec == other.change_time.tv_sec &&
         change_time.tv_nsec == other.change_time.tv_nsec;
}

std::string new_replacement_temporary_name() { return hidden_name(); }

bool is_replacement_temporary(std::string_view name) {
  if (name.size() != kHiddenPrefix.size() + kHiddenDigits + kHiddenSuffix.size() ||
      !name.starts_with(kHiddenPrefix) || !name.ends_with(kHiddenSuffix)) {
    return false;
  }
  for (const char c : name.substr(kHiddenPrefix.size(), kHiddenDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

FileReplacement::FileReplacement(int dir, std::string name, UniqueFd file, std::string hidden)
    : dir_(dir), name_(std::move(name)), file_(std::move(file)), hidden_(std::move(hidden)) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : dir_(other.dir_),
      name_(std::move(other.name_)),
      file_(std::move(other.file_)),
      hidden_(std::exchange(other.hidden_, {})),
      replaces_(other.replaces_) {}

FileReplacement::~FileReplacement() {
  if (!hidden_.empty()) ::unlinkat(dir_, hidden_.c_str(), 0);
}

Result<FileReplacement> FileReplacement::begin(int dir, std::string name, mode_t mode,
                                               const HiddenNameNotice& notice) {
  UniqueFd unnamed(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (unnamed) return FileReplacement(dir, std::move(name), std::move(unnamed), {});
  if (!no_unnamed_files(errno)) return fail(last_io_error());
  return begin_hidden(dir, std::move(name), mode, notice);
}

Result<FileReplacement> FileReplacement::begin_hidden(int dir, std::string name, mode_t mode,
                                                      const HiddenNameNotice& notice) {
  UniqueFd file;
  std::optional<ZevirodevError> refused;
  auto hidden = take_hidden_name([&](const char* candidate) {
    if (notice) {
      if (auto told = notice(candidate); !told) {
        refused = std::move(told).error();
        errno = EIO;
        return false;
      }
    }
    file.reset(
        ::openat(dir, candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    return static_cast<bool>(file);
  });
  if (refused) return fail(std::move(*refused));
  if (!hidden) return fail(std::move(hidden).error());
  return FileReplacement(dir, std::move(name), std::move(file), std::move(*hidden));
}

Result<uid_t> FileReplacement::keep_owner(const struct stat& old, mode_t mode) {
  replaces_ = true;
  struct stat st;
  if (::fstat(file_.get(), &st) != 0) return fail(last_io_error());
  uid_t owner = st.st_uid;
  mode_t bits = st.st_mode & 07777;
  if ((st.st_uid != old.st_uid || st.st_gid != old.st_gid) &&
      ::fchown(file_.get(), old.st_uid, old.st_gid) == 0) {
    owner = old.st_uid;
    bits = static_cast<mode_t>(-1);  // the set-id bits may be gone: set the mode again
  }
  if (bits != mode) ZV_TRY(set_mode(mode));
  return owner;
}

VoidResult FileReplacement::set_mode(mode_t mode) {
  if (::fchmod(file_.get(), mode) != 0) return fail(last_io_error());
  return {};
}

VoidResult FileReplacement::link_hidden() {
  hidden_ = ZV_TRY(take_hidden_name(
      [&](const char* candidate) { return link_unnamed(file_.get(), dir_, candidate) == 0; }));
  return {};
}

Result<Replaced> FileReplacement::commit(const std::optional<FileIdentity>& expected) {
  if (!file_) return fail(ZevirodevError::IoErrno(EBADF));
  if (hidden_.empty()) {
    // A free name takes the unnamed file at once; a taken one is replaced through a rename.
    if (!expected && !replaces_) {
      if (link_unnamed(file_.get(), dir_, name_.c_str()) == 0) return Replaced::Done;
      if (errno != EEXIST) return fail(last_io_error());
    }
    ZV_TRY(link_hidden());
  }
  if (expected) {
    struct stat st;
    if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Replaced::Changed;
      return fail(last_io_error());
    }
    if (!(FileIdentity::of(st) == *expected)) return Replaced::Changed;
  }
  ZV_TRY(put_over_name());
  return Replaced::Done;
}

Result<std::optional<std::string>> FileReplacement::swap_in(const HiddenNameNotice& before_aside) {
  if (!file_) return fail(ZevirodevError::IoErrno(EBADF));
  if (hidden_.empty()) ZV_TRY(link_hidden());
  if (::renameat2(dir_, hidden_.c_str(), dir_, name_.c_str(), RENAME_EXCHANGE) == 0) {
    return std::optional<std::string>(std::exchange(hidden_, {}));
  }
  if (errno == ENOENT) {
    // The name became free meanwhile: the new file simply takes it.
    if (::renameat2(dir_, hidden_.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE) != 0) {
      return fail(last_io_error());
    }
    hidden_.clear();
    return std::optional<std::string>();
  }
  if (!cannot_swap(errno)) return fail(last_io_error());
  // A file system that cannot swap: the old entry is moved aside first, then the new one in.
  std::optional<ZevirodevError> refused;
  auto taken = take_hidden_name([&](const char* candidate) {
    if (before_aside) {
      if (auto told = before_aside(candidate); !told) {
        refused = std::move(told).error();
        errno = EIO;
        return false;
      }
    }
    return ::renameat2(dir_, name_.c_str(), dir_, candidate, RENAME_NOREPLACE) == 0;
  });
  if (refused) return fail(std::move(*refused));
  if (!taken) return fail(std::move(taken).error());
  std::string aside = std::move(*taken);
  if (::renameat2(dir_, hidden_.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    ::renameat(dir_, aside.c_str(), dir_, name_.c_str());
    return fail(ZevirodevError::IoErrno(err));
  }
  hidden_.clear();
  return std::optional<std::string>(std::move(aside));
}

VoidResult FileReplacement::put_over_name() {
  // The new file and what stands at the name swap places, and the old entry goes from the hidden
  // name after: a plain rename over a file makes ext4 start writing the new file's data at once,
  // many times slower. A kill between the two steps leaves the old file under the hidden name.
  if (::renameat2(dir_, hidden_.c_str(), dir_, name_.c_str(), RENAME_EXCHANGE) != 0) {
    // Nothing stands at the name any more, or the file system cannot swap: a rename does.
    if (errno != ENOENT && !cannot_swap(errno)) return fail(last_io_error());
    if (::renameat(dir_, hidden_.c_str(), dir_, name_.c_str()) != 0) return fail(last_io_error());
    hidden_.clear();
    return {};
  }
  if (::unlinkat(dir_, hidden_.c_str(), 0) == 0) {
    hidden_.clear();
    return {};
  }
  // A folder (or an entry that cannot be removed) is not replaced: it is swapped back.
  const int err = errno;
  if (::renameat2(dir_, hidden_.c_str(), dir_, name_.c_str(), RENAME_EXCHANGE) != 0) {
    return fail(last_io_error());
  }
  return fail(ZevirodevError::IoErrno(err));
}

VoidResult write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

VoidResult rewrite_in_place(int fd, std::string_view bytes) {
  const auto length = static_cast<off_t>(bytes.size());
  ZV_TRY(reserve_room(fd, bytes.size()));
  off_t at = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  if (::ftruncate(fd, length) != 0) return fail(last_io_error());
  return {};
}

}  // namespace zv
