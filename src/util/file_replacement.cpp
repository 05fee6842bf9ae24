#include "util/file_replacement.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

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

// Set by tests: every swap of two names refused, as a file system that cannot swap refuses it.
std::atomic<bool> swaps_refused{false};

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

// Room for `length` bytes from the start of `fd`, its size kept: false where the file system
// cannot reserve.
Result<bool> reserve_room(int fd, std::uint64_t length) {
  if (length == 0) return true;
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
    return fail(last_io_error());
  }
  return true;
}

// `fd` itself where it was opened for reading, else a descriptor of the same file opened for
// reading through its /proc name (`owned` keeps it).
Result<int> readable(int fd, UniqueFd& owned) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(last_io_error());
  if ((flags & O_ACCMODE) != O_WRONLY) return fd;
  char proc_path[32];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  owned.reset(::open(proc_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!owned) return fail(last_io_error());
  return owned.get();
}

// Gives ranges of the file `fd` their bytes again: read (through `fd`, or its /proc name where
// `fd` is write-only) and written back unchanged, so that each block of a range has one before
// an overwrite could need it (a hole reads as zeros and is written with them). The readable
// descriptor and the buffer are made at the first range that needs them.
class BlockTaker {
 public:
  explicit BlockTaker(int fd) : fd_(fd) {}

  // The bytes of [from, to) given again; those past the file's end (cut short meanwhile) left.
  VoidResult take(std::uint64_t from, std::uint64_t to) {
    static constexpr std::size_t kChunk = 1 << 16;
    if (from >= to) return {};
    if (source_ < 0) {
      source_ = ZV_TRY(readable(fd_, owned_));
      buffer_.resize(kChunk);
    }
    while (from < to) {
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to - from));
      const ssize_t n = ::pread(source_, buffer_.data(), wanted, static_cast<off_t>(from));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_io_error());
      }
      if (n == 0) break;
      ZV_TRY(write_at(fd_, std::string_view(buffer_.data(), static_cast<std::size_t>(n)),
                      static_cast<off_t>(from)));
      from += static_cast<std::uint64_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  UniqueFd owned_;
  int source_ = -1;
  std::string buffer_;
};

// Extents asked of the file system per call: the buffer stays small however many a file has.
constexpr std::uint32_t kExtentsPerCall = 64;

// An extent that is plainly allocated, written data, which an overwrite puts in its own blocks.
// Anything else may need a block when written: not yet allocated (delayed), allocated but
// unwritten, inline in the inode or a tail, encoded, shared with another file, of unknown place.
bool plainly_allocated(std::uint32_t flags) {
  return (flags & ~(FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_MERGED)) == 0;
}

// Gives every block among the first `length` bytes of the file `fd` that an overwrite could
// need a block for its bytes again (BlockTaker), before any of them changes.
//
// The blocks to take are found from the extents the file system maps (FIEMAP): the gaps between
// them are holes, and an extent that is not plainly allocated data is taken as well. A file
// without holes costs a call per kExtentsPerCall extents and nothing else. Where the file system
// does not map extents (or fails to, at any point), every block of the rest of the range is given
// its bytes again: nothing else tells the holes for certain. The block count does not, as the
// blocks that map a file (ext2's indirect blocks) are counted with its data and make up for holes.
// Nor does SEEK_HOLE: a file system without it answers through the kernel's generic lseek that the
// whole file is data, which looks the same as a file without holes; and one with it may report a
// small hole as data, so even a hole it reports does not show that it reports every hole.
VoidResult fill_holes(int fd, off_t length) {
  if (length <= 0) return {};
  const auto end = static_cast<std::uint64_t>(length);
  BlockTaker taker(fd);
  // struct fiemap ends in its extents: one buffer of 8-byte words holds both.
  std::vector<std::uint64_t> words(
      (sizeof(struct fiemap) + kExtentsPerCall * sizeof(struct fiemap_extent) + 7) / 8);
  auto* map = reinterpret_cast<struct fiemap*>(words.data());
  std::uint64_t at = 0;  // every block before is mapped or taken
  while (at < end) {
    std::memset(map, 0, sizeof *map);
    map->fm_start = at;
    map->fm_length = end - at;
    map->fm_extent_count = kExtentsPerCall;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      if (errno == EINTR) continue;
      break;  // not mapped: the rest is taken whole
    }
    const std::uint32_t count = std::min<std::uint32_t>(map->fm_mapped_extents, kExtentsPerCall);
    const std::uint64_t before = at;
    bool last = count < kExtentsPerCall;  // all the range has: past its extents, a hole
    for (std::uint32_t i = 0; i < count && at < end; ++i) {
      const struct fiemap_extent& e = map->fm_extents[i];
      const std::uint64_t from = std::min<std::uint64_t>(e.fe_logical, end);
      const std::uint64_t to = e.fe_length > end - from ? end : from + e.fe_length;
      ZV_TRY(taker.take(at, from));  // the hole before the extent
      if (!plainly_allocated(e.fe_flags)) ZV_TRY(taker.take(std::max(at, from), to));
      at = std::max(at, to);
      if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
    }
    // After the last extent, or where the answer does not move on, the rest is taken whole.
    if (last || at == before) break;
  }
  return taker.take(at, end);
}

// Whether `gid` is this process's group or one of its supplementary groups.
bool in_my_groups(gid_t gid) {
  if (gid == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether the capability `cap` is in this process's effective set.
bool has_capability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// File systems without unnamed files answer one of these.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }
// And these, file systems that cannot swap two names.
bool cannot_swap(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Calls `take(name)` with new hidden names until one is free (`take` answers false with errno
// EEXIST for a taken one): the name it took, or the failure. `notice`, where given, is told of
// each name before `take` tries it; its failure stops the attempt with nothing taken.
template <class Take>
Result<std::string> take_hidden_name(Take&& take,
                                     const FileReplacement::HiddenNameNotice& notice = {}) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string hidden = hidden_name();
    if (notice) ZV_TRY(notice(hidden));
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

void refuse_name_swaps_for_tests(bool refuse) { swaps_refused.store(refuse); }

bool may_give_owner(const struct stat& old) {
  if (old.st_uid == ::geteuid() && in_my_groups(old.st_gid)) return true;
  return has_capability(CAP_CHOWN);
}

bool folder_keeps_its_names(int dir) {
  constexpr std::uint64_t kFlags = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  struct statx stx {};
  if (::statx(dir, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &stx) == 0 &&
      (stx.stx_attributes_mask & kFlags) == kFlags) {
    return (stx.stx_attributes & kFlags) != 0;
  }
  // A file system that does not tell its flags that way may still answer the older call (on a
  // descriptor opened for reading; one opened only as a path gets EBADF).
  int flags = 0;
  return ::ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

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
  UniqueFd unnamed(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (unnamed) return FileReplacement(dir, std::move(name), std::move(unnamed), {});
  if (!no_unnamed_files(errno)) return fail(last_io_error());
  if (folder_keeps_its_names(dir)) return fail(ZevirodevError::IoErrno(EPERM));
  return begin_hidden(dir, std::move(name), mode, notice);
}

Result<FileReplacement> FileReplacement::begin_hidden(int dir, std::string name, mode_t mode,
                                                      const HiddenNameNotice& notice) {
  UniqueFd file;
  std::string hidden = ZV_TRY(take_hidden_name(
      [&](const char* candidate) {
        file.reset(
            ::openat(dir, candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        return static_cast<bool>(file);
      },
      notice));
  return FileReplacement(dir, std::move(name), std::move(file), std::move(hidden));
}

Result<FileReplacement::Kept> FileReplacement::keep(const struct stat& old,
                                                    const FileAttributes& attributes, mode_t mode,
                                                    bool folder_acl) {
  replaces_ = true;
  struct stat st;
  if (::fstat(file_.get(), &st) != 0) return fail(last_io_error());
  Kept kept{st.st_uid};
  mode_t bits = st.st_mode & 07777;
  if (st.st_uid != old.st_uid || st.st_gid != old.st_gid) {
    // Refused (no right to give it away, an id the file system cannot hold): the new file is
    // never put at the name with another owner or group than the old one's.
    if (::fchown(file_.get(), old.st_uid, old.st_gid) != 0) {
      kept.ownership = false;
      return kept;
    }
    kept.owner = old.st_uid;
    bits = static_cast<mode_t>(-1);  // the set-id bits may be gone: set the mode again
  }
  if (!attributes.empty()) {
    if (ZV_TRY(attributes.give_to(file_.get())) == FileAttributes::Given::Refused) {
      kept.attributes = false;
      return kept;
    }
    bits = static_cast<mode_t>(-1);
  }
  if (folder_acl && !attributes.has_access_acl()) {
    ZV_TRY(remove_access_acl(file_.get()));
    bits = static_cast<mode_t>(-1);
  }
  if (bits != mode) ZV_TRY(set_mode(mode));
  return kept;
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
    // A hidden name in a folder that keeps its names could never be renamed nor removed.
    if (folder_keeps_its_names(dir_)) return fail(ZevirodevError::IoErrno(EPERM));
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

Result<std::optional<std::string>> FileReplacement::swap_in(
    const HiddenNameNotice& before_aside, const HiddenNameNotice& before_move_in) {
  if (!file_) return fail(ZevirodevError::IoErrno(EBADF));
  if (hidden_.empty()) ZV_TRY(link_hidden());
  bool swapped = false;
  if (swaps_refused.load()) {
    errno = EINVAL;
  } else {
    swapped = ::renameat2(dir_, hidden_.c_str(), dir_, name_.c_str(), RENAME_EXCHANGE) == 0;
  }
  if (swapped) return std::optional<std::string>(std::exchange(hidden_, {}));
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
  std::string aside = ZV_TRY(take_hidden_name(
      [&](const char* candidate) {
        return ::renameat2(dir_, name_.c_str(), dir_, candidate, RENAME_NOREPLACE) == 0;
      },
      before_aside));
  VoidResult moved = before_move_in ? before_move_in(hidden_) : VoidResult{};
  if (moved && ::renameat2(dir_, hidden_.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE) != 0) {
    moved = fail(last_io_error());
  }
  if (!moved) {
    ::renameat2(dir_, aside.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE);
    return fail(std::move(moved).error());
  }
  hidden_.clear();
  return std::optional<std::string>(std::move(aside));
}

VoidResult FileReplacement::place_at_free_name() {
  if (!file_) return fail(ZevirodevError::IoErrno(EBADF));
  if (hidden_.empty()) {
    if (link_unnamed(file_.get(), dir_, name_.c_str()) != 0) return fail(last_io_error());
    return {};
  }
  if (::renameat2(dir_, hidden_.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(last_io_error());
  }
  hidden_.clear();
  return {};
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

VoidResult write_at(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return {};
}

VoidResult rewrite_in_place(int fd, std::string_view bytes) {
  const auto length = static_cast<off_t>(bytes.size());
  if (ZV_TRY(reserve_room(fd, bytes.size()))) {
    ZV_TRY(write_at(fd, bytes, 0));
  } else {
    // Unreserved, every block the write needs is taken first: those of the range to be
    // overwritten that could lack one (fill_holes), then the bytes past the old end. Only then
    // does an old byte change.
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(last_io_error());
    const off_t old_length = st.st_size;
    const off_t overlap = std::min(old_length, length);
    ZV_TRY(fill_holes(fd, overlap));
    if (length > old_length) {
      auto past_end = write_at(fd, bytes.substr(static_cast<std::size_t>(old_length)), old_length);
      if (!past_end) {
        while (::ftruncate(fd, old_length) != 0 && errno == EINTR) {
        }
        return past_end;
      }
    }
    ZV_TRY(write_at(fd, bytes.substr(0, static_cast<std::size_t>(overlap)), 0));
  }
  if (::ftruncate(fd, length) != 0) return fail(last_io_error());
  return {};
}

}  // namespace zv
