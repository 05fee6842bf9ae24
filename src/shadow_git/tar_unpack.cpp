#include "shadow_git/tar_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/unique_fd.hpp"
#include "shadow_git/gzip_stream.hpp"
#include "shadow_git/tree_names.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

using Parts = std::vector<std::string>;

enum class PathForm { Usable, Climbs, Empty };

// The components of an entry path without a leading root, empty and "." components.
PathForm entry_components(std::string_view path, Parts& out) {
  out.clear();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part == "..") return PathForm::Climbs;
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = slash + 1;
  }
  return out.empty() ? PathForm::Empty : PathForm::Usable;
}

std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string join_all(std::string_view base, const Parts& parts, std::size_t count) {
  std::string out(base);
  for (std::size_t i = 0; i < count; ++i) out = join(out, parts[i]);
  return out;
}

std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Component-wise: "/t/w/x" and "/t/w" lie inside "/t/w", "/t/w2/x" does not.
bool is_within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Feeds libarchive the inflated bytes of the gzip file.
struct InflatedSource {
  GzipFileReader* gzip;
  std::optional<ZevirodevError> error;
  std::array<unsigned char, 64 * 1024> buffer{};

  static la_ssize_t read(archive* a, void* self, const void** out) {
    auto* source = static_cast<InflatedSource*>(self);
    auto got = source->gzip->read(source->buffer.data(), source->buffer.size());
    if (!got) {
      archive_set_error(a, EIO, "%s", got.error().display().c_str());
      source->error = got.error();
      return -1;
    }
    *out = source->buffer.data();
    return static_cast<la_ssize_t>(*got);
  }
};

struct DeferredDir {
  std::string path;  // the components joined with "/", the sort key
  Parts parts;
  std::string entry;  // the entry's own path, for messages
  mode_t mode;
};

class Unpacker {
 public:
  Unpacker(std::string destination, const UnpackOptions& options)
      : dest_(std::move(destination)), options_(options) {}

  VoidResult unpack(archive* a, InflatedSource& source);

 private:
  ZevirodevError failure(std::string_view entry, std::string_view reason, int err = 0) const {
    std::string text = fmt::format("cannot unpack '{}' into '{}': {}", lossy_utf8(entry),
                                   lossy_utf8(dest_), reason);
    if (err != 0) text += fmt::format(": {}", std::strerror(err));
    return ZevirodevError::Io(IoError{err, std::move(text)});
  }

  VoidResult entry(archive* a, archive_entry* e);
  VoidResult directory(const DeferredDir& dir);
  VoidResult regular_file(archive* a, archive_entry* e, int parent, const std::string& name,
                          std::string_view entry);
  // Links that the protections or the containment rules refuse are skipped.
  VoidResult symlink(archive_entry* e, const Parts& parts, int parent, std::string_view entry);
  VoidResult hard_link(archive_entry* e, int parent, const std::string& name,
                       std::string_view entry);

  // Creates the missing ancestors of the entry at `parts` and opens its canonical parent; none
  // when the entry is to be skipped (workspace protections).
  Result<std::optional<UniqueFd>> open_parent(const Parts& parts, std::string_view entry);
  Result<std::string> contained_canonical(const std::string& path, std::string_view entry) const;

  // Workspace protections on a canonical path inside the destination.
  bool is_protected(const std::string& canonical_path);
  // The same on a path given by its components below the destination: a `.git` alias among
  // them, or the data directory at any of its prefixes.
  bool protects(const Parts& below) const;
  bool is_data_dir(const struct stat& st) const {
    return options_.data_dir && *options_.data_dir == DirIdentity{st.st_dev, st.st_ino};
  }
  bool names_repository(const Parts& parts) const {
    return options_.workspace && std::any_of(parts.begin(), parts.end(),
                                             [](const std::string& p) { return is_git_alias(p); });
  }

  std::string dest_;
  const UnpackOptions& options_;
  std::vector<DeferredDir> dirs_;
  std::string last_checked_;  // the last canonical directory is_protected looked at
  bool last_protected_ = false;
};

VoidResult Unpacker::unpack(archive* a, InflatedSource& source) {
  while (true) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      if (source.error) return fail(*source.error);
      const char* why = archive_error_string(a);
      return fail(ZevirodevError::Io(
          IoError::custom(fmt::format("cannot read the archive for '{}': {}", lossy_utf8(dest_),
                                      why != nullptr ? why : "unreadable tar data"))));
    }
    ZV_TRY(entry(a, e));
    if (source.error) return fail(*source.error);
  }
  std::sort(dirs_.begin(), dirs_.end(),
            [](const DeferredDir& x, const DeferredDir& y) { return x.path > y.path; });
  for (const auto& dir : dirs_) ZV_TRY(directory(dir));
  return {};
}

Result<std::string> Unpacker::contained_canonical(const std::string& path,
                                                  std::string_view entry) const {
  auto resolved = canonical(path);
  if (!resolved) return fail(failure(entry, "cannot resolve '" + lossy_utf8(path) + "'", errno));
  if (!is_within(*resolved, dest_)) {
    return fail(failure(entry, "the path leads outside the destination"));
  }
  return *resolved;
}

bool Unpacker::is_protected(const std::string& canonical_path) {
  if (!options_.workspace) return false;
  if (canonical_path == last_checked_) return last_protected_;
  Parts below;
  if (canonical_path.size() > dest_.size()) {
    entry_components(std::string_view(canonical_path).substr(dest_.size()), below);
  }
  last_checked_ = canonical_path;
  last_protected_ = protects(below);
  return last_protected_;
}

bool Unpacker::protects(const Parts& below) const {
  if (!options_.workspace) return false;
  if (names_repository(below)) return true;
  if (!options_.data_dir) return false;
  std::string prefix = dest_;
  for (const auto& part : below) {
    prefix = join(prefix, part);
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0 && is_data_dir(st)) return true;
  }
  return false;
}

Result<std::optional<UniqueFd>> Unpacker::open_parent(const Parts& parts, std::string_view entry) {
  std::string prefix = dest_;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string next = join(prefix, parts[i]);
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      const std::string parent = ZV_TRY(contained_canonical(prefix, entry));
      if (is_protected(parent)) return std::nullopt;
      if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(failure(entry, "cannot create '" + lossy_utf8(next) + "'", errno));
      }
    }
    prefix = std::move(next);
  }
  const std::string parent = ZV_TRY(contained_canonical(prefix, entry));
  if (is_protected(parent)) return std::nullopt;
  UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(failure(entry, "cannot open '" + lossy_utf8(parent) + "'", errno));
  // The entry's own name may be the data directory itself.
  struct stat st;
  if (options_.workspace &&
      ::fstatat(fd.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode) && is_data_dir(st)) {
    return std::nullopt;
  }
  return std::optional<UniqueFd>(std::move(fd));
}

struct timespec header_time(archive_entry* e) {
  const time_t t = archive_entry_mtime(e);
  return timespec{t == 0 ? 1 : t, 0};
}

VoidResult Unpacker::entry(archive* a, archive_entry* e) {
  const char* raw = archive_entry_pathname(e);
  if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
  const std::string entry = raw != nullptr ? raw : "";
  Parts parts;
  if (entry_components(entry, parts) != PathForm::Usable) return {};
  if (names_repository(parts)) return {};

  const mode_t type = archive_entry_filetype(e);
  const bool is_link = archive_entry_hardlink(e) != nullptr || type == AE_IFLNK;
  if (type == AE_IFDIR || (!is_link && entry.ends_with('/'))) {
    std::string joined = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) joined = join(joined, parts[i]);
    dirs_.push_back(DeferredDir{std::move(joined), std::move(parts), entry,
                                static_cast<mode_t>(archive_entry_perm(e) & 0777)});
    return {};
  }

  auto parent = ZV_TRY(open_parent(parts, entry));
  if (!parent) return {};
  const std::string& name = parts.back();
  if (archive_entry_hardlink(e) != nullptr) return hard_link(e, parent->get(), name, entry);
  if (type == AE_IFLNK) return symlink(e, parts, parent->get(), entry);
  return regular_file(a, e, parent->get(), name, entry);
}

VoidResult Unpacker::regular_file(archive* a, archive_entry* e, int parent, const std::string& name,
                                  std::string_view entry) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(parent, name.c_str(), kFlags, 0600));
  if (!fd && errno == EEXIST) {
    // Whatever is there (a file, a link: never its target) is replaced; a directory is not.
    if (::unlinkat(parent, name.c_str(), 0) != 0) {
      return fail(failure(entry, "cannot replace the existing entry", errno));
    }
    fd.reset(::openat(parent, name.c_str(), kFlags, 0600));
  }
  if (!fd) return fail(failure(entry, "cannot create the file", errno));

  std::int64_t end = 0;
  while (true) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      const char* why = archive_error_string(a);
      return fail(failure(entry, why != nullptr ? why : "cannot read the entry's data"));
    }
    const char* bytes = static_cast<const char*>(block);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd.get(), bytes + done, size - done,
                                 static_cast<off_t>(offset + static_cast<la_int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(failure(entry, "cannot write the file", errno));
      }
      done += static_cast<std::size_t>(n);
    }
    end = std::max<std::int64_t>(end, offset + static_cast<la_int64_t>(size));
  }
  // A sparse file's trailing hole is written as length.
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > end &&
      ::ftruncate(fd.get(), static_cast<off_t>(archive_entry_size(e))) != 0) {
    return fail(failure(entry, "cannot extend the file", errno));
  }
  if (::fchmod(fd.get(), archive_entry_perm(e) & 0777) != 0) {
    return fail(failure(entry, "cannot set the permission bits", errno));
  }
  const struct timespec t = header_time(e);
  const struct timespec times[2] = {t, t};
  if (::futimens(fd.get(), times) != 0) {
    return fail(failure(entry, "cannot set the modification time", errno));
  }
  return {};
}

VoidResult Unpacker::symlink(archive_entry* e, const Parts& parts, int parent,
                             std::string_view entry) {
  const char* raw = archive_entry_symlink(e);
  if (raw == nullptr) raw = archive_entry_symlink_utf8(e);
  const std::string target = raw != nullptr ? raw : "";
  if (target.empty()) return fail(failure(entry, "the link target is empty"));
  // Resolved lexically from the link's own folder, the target must stay inside.
  if (target.front() == '/') return {};
  Parts resolved(parts.begin(), parts.end() - 1);
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    const std::string_view part = std::string_view(target).substr(start, slash - start);
    if (part == "..") {
      if (resolved.empty()) return {};
      resolved.pop_back();
    } else if (!part.empty() && part != ".") {
      resolved.emplace_back(part);
    }
    start = slash + 1;
  }
  if (protects(resolved)) return {};

  const std::string& name = parts.back();
  if (::symlinkat(target.c_str(), parent, name.c_str()) != 0) {
    if (errno != EEXIST) return fail(failure(entry, "cannot create the link", errno));
    if (::unlinkat(parent, name.c_str(), 0) != 0) {
      return fail(failure(entry, "cannot replace the existing entry", errno));
    }
    if (::symlinkat(target.c_str(), parent, name.c_str()) != 0) {
      return fail(failure(entry, "cannot create the link", errno));
    }
  }
  const struct timespec t = header_time(e);
  const struct timespec times[2] = {t, t};
  if (::utimensat(parent, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(failure(entry, "cannot set the link's modification time", errno));
  }
  return {};
}

VoidResult Unpacker::hard_link(archive_entry* e, int parent, const std::string& name,
                               std::string_view entry) {
  const char* raw = archive_entry_hardlink(e);
  const std::string source = raw != nullptr ? raw : "";
  Parts parts;
  switch (entry_components(source, parts)) {
    case PathForm::Climbs:
      return fail(failure(entry, "the link source leaves the destination"));
    case PathForm::Empty:
      return fail(failure(entry, "the link target is empty"));
    case PathForm::Usable:
      break;
  }
  if (names_repository(parts)) return {};
  const std::string resolved =
      ZV_TRY(contained_canonical(join_all(dest_, parts, parts.size()), entry));
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0) {
    return fail(failure(entry, "cannot read the link source", errno));
  }
  if (S_ISDIR(st.st_mode)) return fail(failure(entry, "the link source is a directory"));
  if (is_protected(resolved)) return {};
  if (::linkat(AT_FDCWD, resolved.c_str(), parent, name.c_str(), 0) != 0) {
    return fail(failure(entry, "cannot create the hard link", errno));
  }
  return {};
}

VoidResult Unpacker::directory(const DeferredDir& dir) {
  auto parent = ZV_TRY(open_parent(dir.parts, dir.entry));
  if (!parent) return {};
  const char* name = dir.parts.back().c_str();
  struct stat st;
  if (::fstatat(parent->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (::mkdirat(parent->get(), name, 0777) != 0 && errno != EEXIST) {
      return fail(failure(dir.entry, "cannot create the directory", errno));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return fail(failure(dir.entry, "something other than a directory is in the way"));
  }
  UniqueFd fd(::openat(parent->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(failure(dir.entry, "cannot open the directory", errno));
  if (::fchmod(fd.get(), dir.mode) != 0) {
    return fail(failure(dir.entry, "cannot set the permission bits", errno));
  }
  return {};
}

}  // namespace

VoidResult unpack_tar_gz(const std::filesystem::path& archive_path,
                         const std::filesystem::path& destination, const UnpackOptions& options) {
  struct stat st;
  if (::lstat(destination.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(destination, ec);
    if (ec) {
      return fail(ZevirodevError::Io(IoError{
          ec.value(),
          fmt::format("cannot create '{}': {}", lossy_utf8(destination.native()), ec.message())}));
    }
  }
  std::string dest = canonical(destination.native()).value_or(destination.native());

  auto gzip = ZV_TRY(GzipFileReader::open(archive_path));
  InflatedSource source{gzip.get(), std::nullopt};
  ArchivePtr a(archive_read_new());
  if (!a) return fail(ZevirodevError::Io(IoError::custom("cannot start the tar reader")));
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  if (archive_read_open(a.get(), &source, nullptr, &InflatedSource::read, nullptr) != ARCHIVE_OK) {
    if (source.error) return fail(*source.error);
    const char* why = archive_error_string(a.get());
    return fail(ZevirodevError::Io(IoError::custom(
        fmt::format("cannot read '{}' as a tar archive: {}", lossy_utf8(archive_path.native()),
                    why != nullptr ? why : "unrecognised data"))));
  }
  return Unpacker(std::move(dest), options).unpack(a.get(), source);
}

}  // namespace zv
