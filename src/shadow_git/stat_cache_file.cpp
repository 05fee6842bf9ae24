#include "shadow_git/stat_cache_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"
#include "process/unique_fd.hpp"
#include "util/data_directory.hpp"
#include "util/pending_file.hpp"

namespace zv {
namespace {

constexpr std::string_view kLogTarget = "stat_cache_file";

// The layout, in the machine's byte order (the file never leaves the machine that wrote it):
//   magic, version, start of the last walk (ns), workspace root's device and inode, workspace
//   path (length, bytes), entry count, then per entry: path from the root (length, bytes),
//   device, inode, size, modification and change time (ns), mode, blob id; last, the CRC-32 of
//   everything before it.
constexpr char kMagic[8] = {'Z', 'V', 'S', 'T', 'A', 'T', 'C', '\n'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kEntryFixedBytes = 4 + 8 * 5 + 4 + GIT_OID_RAWSZ;
// More than any workspace's entries need; a larger file is not read at all.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

std::optional<Identity> identity_of(const std::filesystem::path& workspace) {
  struct stat st {};
  if (::stat(workspace.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

class Writer {
 public:
  template <class T>
  void put(T value) {
    const auto* p = reinterpret_cast<const char*>(&value);
    bytes_.append(p, sizeof value);
  }
  void put_text(std::string_view text) {
    put(static_cast<std::uint32_t>(text.size()));
    bytes_.append(text);
  }
  void put_raw(const void* data, std::size_t size) {
    bytes_.append(static_cast<const char*>(data), size);
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// Reads fields off the bytes of the file; every read past the end fails, and after the first
// failure every read fails.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  template <class T>
  bool get(T& value) {
    if (rest_.size() < sizeof value) return false;
    std::memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
    return true;
  }
  bool get_text(std::string_view& text) {
    std::uint32_t size = 0;
    if (!get(size) || rest_.size() < size) return false;
    text = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }
  bool get_raw(void* out, std::size_t size) {
    if (rest_.size() < size) return false;
    std::memcpy(out, rest_.data(), size);
    rest_.remove_prefix(size);
    return true;
  }
  std::size_t left() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

std::uint32_t crc_of(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n);
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

void put_folder(Writer& out, const CachedFolder& folder, const std::string& prefix,
                std::uint64_t& count) {
  for (const CachedEntry& entry : folder.entries) {
    const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (entry.kind == EntryKind::Folder && entry.folder) {
      put_folder(out, *entry.folder, path, count);
    } else if (entry.kind == EntryKind::File && entry.file) {
      const FileStamp& s = entry.file->stamp;
      out.put_text(path);
      out.put(static_cast<std::uint64_t>(s.dev));
      out.put(static_cast<std::uint64_t>(s.ino));
      out.put(static_cast<std::int64_t>(s.size));
      out.put(s.mtime_ns);
      out.put(s.ctime_ns);
      out.put(static_cast<std::uint32_t>(s.mode));
      out.put_raw(entry.file->blob.id, GIT_OID_RAWSZ);
      ++count;
    }
  }
}

// A path a walk could have recorded: names that are not empty, ".", ".." and hold no NUL.
bool plausible_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash - start);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The whole file, or nothing when it is not a plain file of a size worth reading; `foreign` says
// why when it is not the engine's own file.
std::optional<std::string> read_whole(const std::filesystem::path& file, bool& exists,
                                      std::optional<std::string>& foreign) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  exists = fd || errno != ENOENT;
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  foreign = foreign_file_reason(st);
  if (foreign || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return std::nullopt;
  }
  // Sized by the file as it stands; a file that grows meanwhile is not the one that was saved.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != static_cast<std::size_t>(st.st_size)) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

struct Loaded {
  std::int64_t walk_ns = 0;
  StatCache::LearntFiles files;
  std::size_t count = 0;
};

// The entries of the file's bytes when all of them are whole and made for `workspace`.
std::optional<Loaded> parse(std::string_view bytes, const std::filesystem::path& workspace,
                            const Identity& root, git_odb* odb) {
  if (bytes.size() < sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t crc = 0;
  std::memcpy(&crc, bytes.data() + bytes.size() - sizeof crc, sizeof crc);
  bytes.remove_suffix(sizeof crc);
  if (crc_of(bytes) != crc) return std::nullopt;

  Reader in(bytes);
  char magic[sizeof kMagic] = {};
  std::uint32_t version = 0;
  Loaded loaded;
  Identity recorded;
  std::string_view path;
  std::uint64_t count = 0;
  if (!in.get_raw(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0 ||
      !in.get(version) || version != kVersion || !in.get(loaded.walk_ns) || !in.get(recorded.dev) ||
      !in.get(recorded.ino) || !in.get_text(path) || !in.get(count)) {
    return std::nullopt;
  }
  if (path != workspace.native() || recorded.dev != root.dev || recorded.ino != root.ino) {
    return std::nullopt;
  }
  // Checked against what the file holds before anything is made for its entries.
  if (count > in.left() / kEntryFixedBytes) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view relative;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    TrustedFile file{};
    std::uint32_t mode = 0;
    if (!in.get_text(relative) || !in.get(dev) || !in.get(ino) || !in.get(size) ||
        !in.get(file.stamp.mtime_ns) || !in.get(file.stamp.ctime_ns) || !in.get(mode) ||
        !in.get_raw(file.blob.id, GIT_OID_RAWSZ) || !plausible_path(relative) || !S_ISREG(mode) ||
        size < 0) {
      return std::nullopt;
    }
    file.stamp.dev = static_cast<dev_t>(dev);
    file.stamp.ino = static_cast<ino_t>(ino);
    file.stamp.size = static_cast<off_t>(size);
    file.stamp.mode = static_cast<mode_t>(mode);
    // An entry whose blob is missing would let a snapshot name it or a restore keep a file
    // whose bytes the repository cannot give back: left out, the file is read again.
    if (git_odb_exists_ext(odb, &file.blob, GIT_ODB_LOOKUP_NO_REFRESH) != 1) continue;
    const std::size_t slash = relative.rfind('/');
    const std::string folder(slash == std::string_view::npos ? std::string_view()
                                                             : relative.substr(0, slash));
    const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    loaded.files[folder].emplace_back(name, file);
    ++loaded.count;
  }
  if (in.left() != 0) return std::nullopt;
  return loaded;
}

}  // namespace

VoidResult save_stat_cache(StatCache& cache, const std::filesystem::path& workspace,
                           const std::filesystem::path& file) {
  const auto root = identity_of(workspace);
  if (!root) return fail(ZevirodevError::IoErrno(ENOTDIR));
  Writer out;
  out.put_raw(kMagic, sizeof kMagic);
  out.put(kVersion);
  std::uint64_t count = 0;
  std::size_t count_at = 0;
  cache.with_state([&](StatCache::State& state) {
    out.put(state.last_walk_ns);
    out.put(root->dev);
    out.put(root->ino);
    out.put_text(workspace.native());
    count_at = out.bytes().size();
    out.put(count);
    if (state.root) put_folder(out, *state.root, "", count);
  });
  std::memcpy(out.bytes().data() + count_at, &count, sizeof count);
  out.put(crc_of(out.bytes()));

  PendingFile pending(file.parent_path());
  {
    UniqueFd fd(
        ::open(pending.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(last_io_error());
    std::string_view rest = out.bytes();
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(last_io_error());
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return pending.commit(file);
}

std::size_t load_stat_cache(StatCache& cache, const std::filesystem::path& workspace, git_odb* odb,
                            const std::filesystem::path& file) {
  bool exists = false;
  std::optional<std::string> foreign;
  const auto bytes = read_whole(file, exists, foreign);
  if (!exists) return 0;
  if (foreign) {
    // Someone else's file says nothing the engine may trust, and is not the engine's to remove:
    // the clean stop puts the engine's own file at the name.
    logging::warn(kLogTarget,
                  "Ignoring a stat cache file that is not the engine's own: it " + *foreign);
    return 0;
  }
  const auto root = identity_of(workspace);
  std::optional<Loaded> loaded;
  if (bytes && root) loaded = parse(*bytes, workspace, *root, odb);
  if (!loaded) {
    logging::warn(kLogTarget, "Ignoring and removing a stat cache file that cannot be trusted");
    ::unlink(file.c_str());
    return 0;
  }
  return cache.with_state([&](StatCache::State& state) -> std::size_t {
    if (state.root || loaded->files.empty()) return 0;
    StatCache::learn(state, std::move(loaded->files), loaded->walk_ns);
    return loaded->count;
  });
}

}  // namespace zv
