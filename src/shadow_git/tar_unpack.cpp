#include "shadow_git/tar_unpack.hpp"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/unique_fd.hpp"
#include "shadow_git/beneath_walk.hpp"
#include "shadow_git/kept_file.hpp"
#include "shadow_git/tar_reading.hpp"
#include "shadow_git/tree_names.hpp"
#include "shadow_git/unpack_journal.hpp"
#include "util/file_replacement.hpp"
#include "util/open_files.hpp"
#include "util/private_copy.hpp"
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

std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// What an entry's header makes of it, before anything on disk is looked at: the check reads the
// bodies of the files an unpack would write, the unpack acts on every kind.
struct EntryPlan {
  enum class Kind { Skip, Directory, SymbolicLink, HardLink, File } kind = Kind::Skip;
  std::string entry;  // the entry's own path, for messages
  Parts parts;
};

// In a workspace, a component that names the repository folder.
bool names_repository(const Parts& parts, const UnpackOptions& options) {
  return options.workspace && std::any_of(parts.begin(), parts.end(),
                                          [](const std::string& p) { return is_git_alias(p); });
}

EntryPlan plan_entry(archive_entry* e, const UnpackOptions& options) {
  const char* raw = archive_entry_pathname(e);
  if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
  EntryPlan plan{EntryPlan::Kind::Skip, raw != nullptr ? raw : "", {}};
  if (entry_components(plan.entry, plan.parts) != PathForm::Usable) return plan;
  if (names_repository(plan.parts, options)) return plan;
  const mode_t type = archive_entry_filetype(e);
  const bool is_hard_link = archive_entry_hardlink(e) != nullptr;
  const bool is_link = is_hard_link || type == AE_IFLNK;
  if (type == AE_IFDIR || (!is_link && plan.entry.ends_with('/'))) {
    plan.kind = EntryPlan::Kind::Directory;
  } else if (is_link && options.skip_links) {
    plan.kind = EntryPlan::Kind::Skip;
  } else if (is_hard_link) {
    plan.kind = EntryPlan::Kind::HardLink;
  } else if (is_link) {
    plan.kind = EntryPlan::Kind::SymbolicLink;
  } else {
    plan.kind = EntryPlan::Kind::File;
  }
  return plan;
}

// What the destination's file system takes: the longest name, and the block that file sizes
// are rounded up to.
struct DestinationLimits {
  std::size_t name_max = NAME_MAX;
  std::uint64_t block = 4096;

  static DestinationLimits of(const std::string& destination) {
    DestinationLimits limits;
    const long name_max = ::pathconf(destination.c_str(), _PC_NAME_MAX);
    if (name_max > 0) limits.name_max = static_cast<std::size_t>(name_max);
    struct statvfs fs;
    if (::statvfs(destination.c_str(), &fs) == 0 && fs.f_frsize > 0) limits.block = fs.f_frsize;
    return limits;
  }
};

// A path the unpack could not create: a name longer than the file system takes, or a whole path
// longer than the system takes (with the destination before it and its terminating zero).
VoidResult check_lengths(const EntryPlan& plan, const std::string& destination,
                         const DestinationLimits& limits) {
  std::size_t length = destination.size();
  for (const auto& part : plan.parts) {
    if (part.size() > limits.name_max) {
      return fail(entry_failure(destination, plan.entry,
                                "a name in its path is longer than the file system allows",
                                ENAMETOOLONG));
    }
    length += 1 + part.size();
  }
  if (length >= PATH_MAX) {
    return fail(entry_failure(destination, plan.entry, "its path is longer than the system allows",
                              ENAMETOOLONG));
  }
  return {};
}

// The check: every entry read as the unpack reads it and the body of every file it would write
// read to its end, the gzip file to its end after the last; nothing is written. Returns the space
// the files will take.
Result<std::uint64_t> check_entries(TarGzReading& reading, const UnpackOptions& options) {
  const TarGzReading::Block drop = [](const char*, std::size_t, std::int64_t) -> VoidResult {
    return {};
  };
  const DestinationLimits limits = DestinationLimits::of(reading.destination());
  std::uint64_t bytes = 0;
  while (archive_entry* e = ZV_TRY(reading.next())) {
    const EntryPlan plan = plan_entry(e, options);
    if (plan.kind == EntryPlan::Kind::Skip) continue;
    ZV_TRY(check_lengths(plan, reading.destination(), limits));
    if (plan.kind != EntryPlan::Kind::File) continue;
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
      const auto size = static_cast<std::uint64_t>(archive_entry_size(e));
      const std::uint64_t blocks = size / limits.block + (size % limits.block != 0 ? 1 : 0);
      // Sizes claimed by headers are summed without overflow: a total past any disk is as good.
      bytes = std::min<std::uint64_t>(
          bytes + std::min(blocks, UINT64_MAX / 2 / limits.block) * limits.block, UINT64_MAX / 2);
    }
    ZV_TRY(reading.body(plan.entry, drop));
  }
  return bytes;
}

struct DeferredDir {
  std::string path;  // the components joined with "/", the sort key
  Parts parts;
  std::string entry;  // the entry's own path, for messages
  mode_t mode;
};

// A symbolic link this unpack made: where it really is.
struct MadeLink {
  std::vector<std::string> folder;  // the real names of its folder below the destination
  std::string name;
};

class Unpacker {
 public:
  // With a journal, every change is recorded in it, and what an entry replaces is moved aside.
  Unpacker(BeneathRoot root, const UnpackOptions& options, UnpackJournal* journal = nullptr)
      : root_(std::move(root)), options_(options), journal_(journal) {}

  VoidResult unpack(TarGzReading& reading);
  const BeneathRoot& root() const { return root_; }

 private:
  const std::string& dest() const { return root_.path(); }
  ZevirodevError failure(std::string_view entry, std::string_view reason, int err = 0) const {
    return entry_failure(dest(), entry, reason, err);
  }

  // Every entry but the directories, in archive order.
  VoidResult entries(TarGzReading& reading);
  VoidResult entry(TarGzReading& reading, archive_entry* e);
  VoidResult directory(const DeferredDir& dir);
  VoidResult regular_file(TarGzReading& reading, archive_entry* e, int parent,
                          const std::string& name, std::string_view entry);
  VoidResult check_space(archive_entry* e, int parent);
  // Whether the name may already hold the entry's file (see keep_if_unchanged), so that its
  // body is worth holding in memory until compared.
  bool may_keep(archive_entry* e, int parent);
  // When the name already holds the held body byte for byte with the entry's mode (and nothing a
  // new file would lack), only its times are set, the old ones journaled: nothing is replaced.
  bool keep_if_unchanged(archive_entry* e, int parent, const std::string& name);
  // Links that the protections or the containment rules refuse are skipped.
  VoidResult symlink(archive_entry* e, const Parts& parts, const BeneathDir& parent,
                     std::string_view entry);
  VoidResult hard_link(archive_entry* e, int parent, const std::string& name,
                       std::string_view entry);
  // Whether a link in `folder` with `target` resolves, against what is on disk now, to a place
  // inside the destination and outside the protected folders (a dangling target: as far as it
  // can be resolved, then by its words).
  Result<bool> target_stays_inside(const BeneathDir& folder, const std::string& target) const;
  // Links made earlier can be turned outward by later entries (a link they pass through
  // replaced); after the last entry every link made is resolved again and removed when it no
  // longer stays inside.
  VoidResult recheck_made_links();

  // Walks `parts` from the destination: Found, or Guarded when creating; a way out, a missing
  // component or a loop fails the entry (`unresolved` saying what could not be resolved).
  Result<Walked> walk_inside(const Parts& parts, bool create, std::string_view entry,
                             std::string_view unresolved) const;
  // Creates the missing ancestors of the entry at `parts` and opens its parent; null when the
  // entry is to be skipped (workspace protections).
  Result<const BeneathDir*> open_parent(const Parts& parts, std::string_view entry);
  // An entry written at `parts` may have replaced a folder or link the kept parent went through.
  void forget_parent_through(const Parts& parts);

  // The workspace protections on a path given by its components below the destination: a
  // `.git` alias among them, or the data directory at any of its prefixes.
  bool protects(const Parts& below) const;
  bool is_data_dir(const struct stat& st) const {
    return options_.data_dir && *options_.data_dir == DirIdentity::of(st);
  }
  bool names_repository(const Parts& parts) const { return zv::names_repository(parts, options_); }

  // Frees the name taken by a file or link in the kept parent: moved aside when journaling
  // (what `found_` says stands there), else removed. 0 or the errno of the failure.
  int free_name(int parent, const std::string& name);
  // The file open as `fd` is in place at `name` in the kept parent: its record, change time with
  // it, when journaling to a file.
  VoidResult placed(int fd, const std::string& name);
  void made(std::string name) {
    if (journal_) journal_->made(kept_names_, std::move(name), /*is_folder=*/false);
  }

  BeneathRoot root_;
  const UnpackOptions& options_;
  UnpackJournal* journal_;
  // The real names of the kept parent, shared by the journal's steps in it.
  UnpackJournal::Folder kept_names_;
  std::vector<DeferredDir> dirs_;
  std::vector<MadeLink> made_links_;
  // The parent folder of the last entry, kept open: entries of one folder come together.
  Parts kept_parts_;
  std::optional<BeneathDir> kept_parent_;
  // What the kept parent's file system had left when last asked, less the sizes of the files
  // written into it since: asked again only before a file would be refused on it.
  std::optional<std::uint64_t> kept_room_;
  // What a file made in the kept parent gets from it, once asked.
  std::optional<NewFileTraits> kept_traits_;
  // The status of what the entry's own name held when its parent was opened, when the unpack
  // looked (in a workspace, or when journaling).
  std::optional<struct stat> found_;
  // The body of a file that may already stand at its name, until compared.
  std::string held_;
};

VoidResult Unpacker::unpack(TarGzReading& reading) {
  VoidResult read = entries(reading);
  // Also after a failed entry: no link made before it is left leading outside.
  VoidResult rechecked = recheck_made_links();
  ZV_TRY(std::move(read));
  ZV_TRY(std::move(rechecked));
  kept_parent_.reset();
  std::sort(dirs_.begin(), dirs_.end(),
            [](const DeferredDir& x, const DeferredDir& y) { return x.path > y.path; });
  for (const auto& dir : dirs_) ZV_TRY(directory(dir));
  return {};
}

VoidResult Unpacker::entries(TarGzReading& reading) {
  while (archive_entry* e = ZV_TRY(reading.next())) ZV_TRY(entry(reading, e));
  return {};
}

bool Unpacker::protects(const Parts& below) const {
  if (!options_.workspace) return false;
  if (names_repository(below)) return true;
  if (!options_.data_dir) return false;
  // Each prefix as the kernel resolves it, links followed, opened from the one before: one open
  // per component however deep the path is. A prefix that cannot be resolved ends the check, as
  // no longer prefix can be resolved either.
  UniqueFd at;
  for (const auto& part : below) {
    UniqueFd next(::openat(at ? at.get() : root_.fd(), part.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (!next || ::fstat(next.get(), &st) != 0) return false;
    if (is_data_dir(st)) return true;
    at = std::move(next);
  }
  return false;
}

Result<Walked> Unpacker::walk_inside(const Parts& parts, bool create, std::string_view entry,
                                     std::string_view unresolved) const {
  BeneathDir top = ZV_TRY(root_.top());
  BeneathRoot::Made made;
  BeneathRoot::Making making;
  // The folders a walk makes lie each in the one made before: each is named from that one.
  struct Chain {
    UnpackJournal::Folder last;  // the folder made last
    std::size_t last_depth = 0;
    UnpackJournal::Folder in;  // where the next one is made
  } chain;
  if (journal_ != nullptr && create) {
    making = [this, &chain](const BeneathDir& folder, const std::string& name) -> VoidResult {
      const bool in_last = chain.last && folder.levels.size() == chain.last_depth &&
                           folder.levels.back().name == chain.last->name;
      chain.in = in_last ? chain.last : UnpackJournal::folder_of(folder.names());
      return journal_->will_make_folder(chain.in, name);
    };
    made = [this, &chain](const BeneathDir& folder, const std::string& name) {
      struct stat st = {};
      ::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      journal_->made_folder(chain.in, name, st);
      chain.last = UnpackJournal::child(chain.in, name);
      chain.last_depth = folder.levels.size() + 1;
    };
  }
  auto walked = root_.walk(std::move(top), parts, create, made, making);
  if (!walked) return fail(failure(entry, unresolved, walked.error().io().os_code));
  switch (walked->reach) {
    case Reach::Found:
    case Reach::Guarded:  // only when creating
      return std::move(*walked);
    case Reach::Outside:
      return fail(failure(entry, "the path leads outside the destination"));
    case Reach::Missing:
    case Reach::Loop:
      break;
  }
  return fail(failure(entry, unresolved, walked->err));
}

Result<const BeneathDir*> Unpacker::open_parent(const Parts& parts, std::string_view entry) {
  const Parts folder(parts.begin(), parts.end() - 1);
  if (!kept_parent_ || folder != kept_parts_) {
    kept_parent_.reset();
    kept_room_.reset();
    kept_traits_.reset();
    auto walked = ZV_TRY(walk_inside(folder, /*create=*/true, entry, "cannot resolve its folder"));
    if (walked.reach == Reach::Guarded) return nullptr;
    if (!walked.last.empty()) return fail(failure(entry, "cannot resolve its folder", ENOTDIR));
    kept_parent_ = std::move(walked.at);
    kept_parts_ = folder;
    if (journal_) kept_names_ = UnpackJournal::folder_of(kept_parent_->names());
  }
  if (kept_parent_->guarded()) return nullptr;
  // The entry's own name may be the data directory itself.
  struct stat st;
  found_.reset();
  if ((options_.workspace || journal_ != nullptr) &&
      ::fstatat(kept_parent_->fd.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode) && is_data_dir(st)) return nullptr;
    found_ = st;
  }
  return &*kept_parent_;
}

void Unpacker::forget_parent_through(const Parts& parts) {
  if (kept_parent_ && parts.size() <= kept_parts_.size() &&
      std::equal(parts.begin(), parts.end(), kept_parts_.begin())) {
    kept_parent_.reset();
    kept_room_.reset();
    kept_traits_.reset();
  }
}

struct timespec header_time(archive_entry* e) {
  const time_t t = archive_entry_mtime(e);
  return timespec{t == 0 ? 1 : t, 0};
}

VoidResult Unpacker::entry(TarGzReading& reading, archive_entry* e) {
  EntryPlan plan = plan_entry(e, options_);
  switch (plan.kind) {
    case EntryPlan::Kind::Skip:
      return {};
    case EntryPlan::Kind::Directory: {
      std::string joined = plan.parts.front();
      for (std::size_t i = 1; i < plan.parts.size(); ++i) joined = join(joined, plan.parts[i]);
      dirs_.push_back(DeferredDir{std::move(joined), std::move(plan.parts), std::move(plan.entry),
                                  static_cast<mode_t>(archive_entry_perm(e) & 0777)});
      return {};
    }
    case EntryPlan::Kind::SymbolicLink:
    case EntryPlan::Kind::HardLink:
    case EntryPlan::Kind::File:
      break;
  }
  const Parts& parts = plan.parts;
  const BeneathDir* parent = ZV_TRY(open_parent(parts, plan.entry));
  if (parent == nullptr) return {};
  const std::string& name = parts.back();
  if (plan.kind == EntryPlan::Kind::HardLink) {
    ZV_TRY(hard_link(e, parent->fd.get(), name, plan.entry));
  } else if (plan.kind == EntryPlan::Kind::SymbolicLink) {
    ZV_TRY(symlink(e, parts, *parent, plan.entry));
  } else {
    ZV_TRY(regular_file(reading, e, parent->fd.get(), name, plan.entry));
  }
  forget_parent_through(parts);
  if (journal_) ZV_TRY(journal_->written());
  return {};
}

// A file that cannot fit is refused before its first byte: its logical size (a sparse file's
// full size) against the space the engine's user may still take. The file it replaces gives its
// space back only once the new one is whole, so it counts for nothing here. The space is asked
// once per folder and counted down by what is written; it is asked afresh before a file is
// refused.
VoidResult Unpacker::check_space(archive_entry* e, int parent) {
  if (!archive_entry_size_is_set(e) || archive_entry_size(e) <= 0) return {};
  const auto size = static_cast<std::uint64_t>(archive_entry_size(e));
  const auto room_left = [&]() -> std::optional<std::uint64_t> {
    struct statvfs fs;
    if (::fstatvfs(parent, &fs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  };
  if (!kept_room_ || size > *kept_room_) {
    std::optional<std::uint64_t> room = room_left();
    if (!room) return {};
    if (size > *room) return fail(ZevirodevError::IoErrno(ENOSPC));
    kept_room_ = room;
  }
  *kept_room_ -= size;
  return {};
}

// Files up to this size whose name already holds a file of their size are held in memory and
// compared with it before anything is written.
constexpr std::int64_t kComparedFileMax = 64 * 1024;

bool Unpacker::may_keep(archive_entry* e, int parent) {
  if (!journal_ || !found_ || !S_ISREG(found_->st_mode) || found_->st_nlink != 1) return false;
  if (!archive_entry_size_is_set(e) || archive_entry_size(e) != found_->st_size ||
      archive_entry_size(e) > kComparedFileMax) {
    return false;
  }
  if (!kept_traits_) kept_traits_ = NewFileTraits::of(parent);
  return kept_traits_->comparable;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Unpacker::keep_if_unchanged(archive_entry* e, int parent, const std::string& name) {
  struct stat st;
  const UniqueFd fd =
      open_if_it_holds(parent, name, held_, archive_entry_perm(e) & 0777, *kept_traits_, st);
  if (!fd) return false;
  const struct timespec t = header_time(e);
  if (same_time(st.st_atim, t) && same_time(st.st_mtim, t)) return true;
  const struct timespec times[2] = {t, t};
  if (!journal_->will_set_times(kept_names_, name, st, t)) return false;
  if (::futimens(fd.get(), times) != 0) return false;  // then replaced as any other
  journal_->times_changed(kept_names_, name, {st.st_atim, st.st_mtim});
  return true;
}

VoidResult Unpacker::regular_file(TarGzReading& reading, archive_entry* e, int parent,
                                  const std::string& name, std::string_view entry) {
  ZV_TRY(check_space(e, parent));
  // Written aside and put at the name only once whole: whatever stood there (a file, a link:
  // never its target) keeps all its bytes until then. A directory is not replaced. When
  // journaling, what stands at the name is kept aside to be put back should the import fail
  // later: the new file is swapped with it.
  const bool swaps = journal_ && found_ && !S_ISDIR(found_->st_mode);
  std::optional<FileReplacement> file;
  // A part-written file under a hidden name is journaled before it is made.
  FileReplacement::HiddenNameNotice notice;
  if (journal_ && journal_->has_file()) {
    notice = [this](const std::string& hidden) {
      return journal_->will_write_hidden(kept_names_, hidden);
    };
  }
  const auto begin = [&]() -> VoidResult {
    auto begun = swaps ? FileReplacement::begin_hidden(parent, name, 0600, notice)
                       : FileReplacement::begin(parent, name, 0600, notice);
    if (!begun) return fail(failure(entry, "cannot create the file", begun.error().io().os_code));
    file.emplace(std::move(*begun));
    return {};
  };
  const auto write_at = [&](const char* bytes, std::size_t size,
                            std::int64_t offset) -> VoidResult {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(file->fd(), bytes + done, size - done,
                                 static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(failure(entry, "cannot write the file", errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
  bool holding = may_keep(e, parent);
  held_.clear();
  if (!holding) ZV_TRY(begin());
  std::int64_t end = 0;
  const auto take = [&](const char* bytes, std::size_t size, std::int64_t offset) -> VoidResult {
    end = std::max<std::int64_t>(end, offset + static_cast<std::int64_t>(size));
    if (holding && end <= kComparedFileMax) {
      if (held_.size() < static_cast<std::size_t>(end)) held_.resize(static_cast<std::size_t>(end));
      std::memcpy(held_.data() + offset, bytes, size);
      return {};
    }
    if (holding) {  // more than its header said: written as any other
      holding = false;
      ZV_TRY(begin());
      ZV_TRY(write_at(held_.data(), held_.size(), 0));
    }
    return write_at(bytes, size, offset);
  };
  ZV_TRY(reading.body(entry, take));
  if (holding) {
    const std::size_t held = held_.size();
    held_.resize(static_cast<std::size_t>(archive_entry_size(e)));  // a trailing hole as zeros
    if (keep_if_unchanged(e, parent, name)) return {};
    ZV_TRY(begin());
    ZV_TRY(write_at(held_.data(), held, 0));  // the hole stays one
  }
  // A sparse file's trailing hole is written as length.
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > end &&
      ::ftruncate(file->fd(), static_cast<off_t>(archive_entry_size(e))) != 0) {
    return fail(failure(entry, "cannot extend the file", errno));
  }
  if (::fchmod(file->fd(), archive_entry_perm(e) & 0777) != 0) {
    return fail(failure(entry, "cannot set the permission bits", errno));
  }
  const struct timespec t = header_time(e);
  const struct timespec times[2] = {t, t};
  if (::futimens(file->fd(), times) != 0) {
    return fail(failure(entry, "cannot set the modification time", errno));
  }
  struct stat placed_as = {};
  if (journal_ && journal_->has_file() && ::fstat(file->fd(), &placed_as) != 0) {
    return fail(failure(entry, "cannot read the file", errno));
  }
  if (swaps) {
    if (journal_->has_file()) {
      if (auto noted =
              journal_->will_replace(kept_names_, name, file->hidden_name(), placed_as, *found_);
          !noted) {
        return fail(failure(entry, "cannot journal the replacement", noted.error().io().os_code));
      }
    }
    // Where the names cannot be swapped, each of the two renames is journaled before it.
    auto aside = file->swap_in(
        [&](const std::string& hidden) {
          return journal_->will_set_aside(kept_names_, name, hidden, *found_);
        },
        [&](const std::string& hidden) {
          return journal_->will_move_in(kept_names_, name, hidden, placed_as);
        });
    if (!aside) {
      return fail(failure(entry, "cannot replace the existing entry", aside.error().io().os_code));
    }
    if (*aside) journal_->was_set_aside(kept_names_, name, std::move(**aside));
    made(name);
    return placed(file->fd(), name);
  }
  if (journal_) {
    if (const int err = free_name(parent, name); err != 0 && err != ENOENT) {
      return fail(failure(entry, "cannot replace the existing entry", err));
    }
    if (auto noted = journal_->will_make(kept_names_, name, placed_as); !noted) {
      return fail(failure(entry, "cannot journal the new file", noted.error().io().os_code));
    }
    // The name was found free (or freed): taken meanwhile, the import fails rather than go over
    // what someone else put there.
    if (auto put = file->place_at_free_name(); !put) {
      return fail(failure(entry, "cannot create the file", put.error().io().os_code));
    }
    made(name);
    return placed(file->fd(), name);
  }
  if (auto put = file->commit(); !put) {
    return fail(failure(entry, "cannot replace the existing entry", put.error().io().os_code));
  }
  return {};
}

VoidResult Unpacker::placed(int fd, const std::string& name) {
  if (!journal_->has_file()) return {};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(last_io_error());
  journal_->placed(kept_names_, name, st);
  return {};
}

Result<bool> Unpacker::target_stays_inside(const BeneathDir& folder,
                                           const std::string& target) const {
  BeneathDir from = ZV_TRY(root_.copy(folder));
  auto walked = root_.walk(std::move(from), walk_components(target), false);
  if (!walked) return false;  // what cannot be resolved is not made
  switch (walked->reach) {
    case Reach::Found:
      return !walked->at.guarded() &&
             !(options_.workspace && !walked->last.empty() && is_git_alias(walked->last));
    case Reach::Missing: {
      // Dangling: what is missing is read by its words from the last folder reached.
      Parts below = walked->at.names();
      for (const auto& part : walked->rest) {
        if (part != "..") {
          below.push_back(part);
        } else if (below.empty()) {
          return false;
        } else {
          below.pop_back();
        }
      }
      return !walked->at.guarded() && !protects(below);
    }
    case Reach::Outside:
    case Reach::Loop:
    case Reach::Guarded:
      break;
  }
  return false;
}

VoidResult Unpacker::symlink(archive_entry* e, const Parts& parts, const BeneathDir& parent,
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
  // And against the disk: links on the way (made by this unpack or there before) may climb.
  if (!ZV_TRY(target_stays_inside(parent, target))) return {};

  const int dir = parent.fd.get();
  const std::string& name = parts.back();
  if (journal_) {
    // What stands at the name goes aside before the link's record, so that a start after a
    // kill undoes the link before it brings that back.
    if (found_ && !S_ISDIR(found_->st_mode)) {
      if (const int err = free_name(dir, name); err != 0) {
        return fail(failure(entry, "cannot replace the existing entry", err));
      }
    }
    if (auto noted = journal_->will_make_link(kept_names_, name, target); !noted) {
      return fail(failure(entry, "cannot journal the link", noted.error().io().os_code));
    }
  }
  if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) {
    if (errno != EEXIST) return fail(failure(entry, "cannot create the link", errno));
    if (const int err = free_name(dir, name); err != 0) {
      return fail(failure(entry, "cannot replace the existing entry", err));
    }
    if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) {
      return fail(failure(entry, "cannot create the link", errno));
    }
  }
  made(name);
  made_links_.push_back(MadeLink{parent.names(), name});
  const struct timespec t = header_time(e);
  const struct timespec times[2] = {t, t};
  if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(failure(entry, "cannot set the link's modification time", errno));
  }
  return {};
}

VoidResult Unpacker::recheck_made_links() {
  bool removed = !made_links_.empty();
  while (removed) {
    removed = false;
    std::vector<MadeLink> kept;
    for (auto& link : made_links_) {
      auto folder = root_.reopen(link.folder);
      if (!folder) continue;  // no longer reachable by its real names
      const auto target = read_link(folder->fd.get(), link.name);
      if (!target || !*target || (*target)->empty()) continue;  // replaced
      if (ZV_TRY(target_stays_inside(*folder, **target))) {
        kept.push_back(std::move(link));
      } else if (::unlinkat(folder->fd.get(), link.name.c_str(), 0) == 0) {
        removed = true;
      }
    }
    made_links_ = std::move(kept);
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
  const auto walked =
      ZV_TRY(walk_inside(parts, /*create=*/false, entry, "cannot read the link source"));
  if (walked.last.empty()) return fail(failure(entry, "the link source is a directory"));
  if (walked.at.guarded() || (options_.workspace && is_git_alias(walked.last))) return {};
  // An existing file or link at the name is replaced as a file entry replaces it, unless it is
  // the source itself: a name already linked to the source is left as it is, a source that is
  // the name itself fails.
  struct stat source_st;
  if (::fstatat(walked.at.fd.get(), walked.last.c_str(), &source_st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(failure(entry, "cannot read the link source", errno));
  }
  struct stat at_name;
  if (::fstatat(parent, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
      at_name.st_dev == source_st.st_dev && at_name.st_ino == source_st.st_ino) {
    struct stat folder, source_folder;
    if (walked.last == name && ::fstat(parent, &folder) == 0 &&
        ::fstat(walked.at.fd.get(), &source_folder) == 0 && folder.st_dev == source_folder.st_dev &&
        folder.st_ino == source_folder.st_ino) {
      return fail(failure(entry, "cannot create the hard link", EEXIST));
    }
    return {};
  }
  if (journal_) {
    if (found_ && !S_ISDIR(found_->st_mode)) {
      if (const int err = free_name(parent, name); err != 0) {
        return fail(failure(entry, "cannot replace the existing entry", err));
      }
    }
    if (auto noted = journal_->will_make(kept_names_, name, source_st); !noted) {
      return fail(failure(entry, "cannot journal the hard link", noted.error().io().os_code));
    }
  }
  const auto link = [&] {
    return ::linkat(walked.at.fd.get(), walked.last.c_str(), parent, name.c_str(), 0) == 0;
  };
  if (!link()) {
    if (errno != EEXIST || journal_) {
      return fail(failure(entry, "cannot create the hard link", errno));
    }
    if (const int err = free_name(parent, name); err != 0) {
      return fail(failure(entry, "cannot replace the existing entry", err));
    }
    if (!link()) return fail(failure(entry, "cannot create the hard link", errno));
  }
  made(name);
  if (journal_ && journal_->has_file()) {
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(failure(entry, "cannot read the hard link", errno));
    }
    journal_->placed(kept_names_, name, st);
  }
  return {};
}

int Unpacker::free_name(int parent, const std::string& name) {
  if (!journal_) return ::unlinkat(parent, name.c_str(), 0) == 0 ? 0 : errno;
  if (!found_) return ENOENT;
  if (S_ISDIR(found_->st_mode)) return EISDIR;  // never moved, as unlinkat would not remove it
  return journal_->set_aside(parent, kept_names_, name, *found_);
}

VoidResult Unpacker::directory(const DeferredDir& dir) {
  const BeneathDir* parent = ZV_TRY(open_parent(dir.parts, dir.entry));
  if (parent == nullptr) return {};
  const int at = parent->fd.get();
  const char* name = dir.parts.back().c_str();
  struct stat st;
  std::optional<mode_t> had;
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (journal_) {
      if (auto noted = journal_->will_make_folder(kept_names_, dir.parts.back()); !noted) {
        return fail(failure(dir.entry, "cannot journal the directory", noted.error().io().os_code));
      }
    }
    if (::mkdirat(at, name, 0777) == 0) {
      if (journal_) {
        struct stat made = {};
        ::fstatat(at, name, &made, AT_SYMLINK_NOFOLLOW);
        journal_->made_folder(kept_names_, dir.parts.back(), made);
        ZV_TRY(journal_->written());
      }
    } else if (errno != EEXIST) {
      return fail(failure(dir.entry, "cannot create the directory", errno));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return fail(failure(dir.entry, "something other than a directory is in the way"));
  } else {
    had = st.st_mode & 07777;
  }
  UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(failure(dir.entry, "cannot open the directory", errno));
  if (had && *had != dir.mode && journal_) {
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) {
      return fail(failure(dir.entry, "cannot read the directory", errno));
    }
    if (auto noted = journal_->will_change_mode(kept_names_, dir.parts.back(), now, dir.mode);
        !noted) {
      return fail(failure(dir.entry, "cannot journal the change", noted.error().io().os_code));
    }
    journal_->mode_changed(kept_names_, dir.parts.back(), *had);
  }
  if (::fchmod(fd.get(), dir.mode) != 0) {
    return fail(failure(dir.entry, "cannot set the permission bits", errno));
  }
  return {};
}

// The destination, created with its parents when missing, open for a contained walk.
Result<BeneathRoot> open_destination(const std::filesystem::path& destination,
                                     const UnpackOptions& options) {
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
  BeneathRoot::Guard guard;
  if (options.workspace) {
    guard = [&options](const std::string& name, int fd) {
      if (is_git_alias(name)) return true;
      struct stat dir;
      return options.data_dir && ::fstat(fd, &dir) == 0 &&
             *options.data_dir == DirIdentity::of(dir);
    };
  }
  auto root = BeneathRoot::open(dest, std::move(guard));
  if (!root) {
    return fail(ZevirodevError::Io(IoError{
        root.error().io().os_code,
        fmt::format("cannot open '{}': {}", lossy_utf8(dest), root.error().io().display())}));
  }
  return std::move(*root);
}

}  // namespace

Result<OpenedArchive> OpenedArchive::open(const std::filesystem::path& path) {
  UniqueFd fd = ZV_TRY(open_regular_file(path));
  return OpenedArchive{path, std::move(fd)};
}

VoidResult unpack_tar_gz(OpenedArchive archive, const std::filesystem::path& destination,
                         const UnpackOptions& options) {
  BeneathRoot root = ZV_TRY(open_destination(destination, options));
  auto reading = ZV_TRY(TarGzReading::open(std::move(archive.fd), archive.path, root.path()));
  return Unpacker(std::move(root), options).unpack(*reading);
}

VoidResult unpack_tar_gz(const std::filesystem::path& archive_path,
                         const std::filesystem::path& destination, const UnpackOptions& options) {
  return unpack_tar_gz(ZV_TRY(OpenedArchive::open(archive_path)), destination, options);
}

Result<CheckedArchive> check_tar_gz(const OpenedArchive& archive,
                                    const std::filesystem::path& destination,
                                    const UnpackOptions& options,
                                    const std::filesystem::path& copy_folder) {
  UniqueFd copy = ZV_TRY(private_file(copy_folder));
  UniqueFd client(::fcntl(archive.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!client) return fail(last_io_error());
  const std::string dest = canonical(destination.native()).value_or(destination.native());
  // The client's file is read once: what the check reads is what it copies, member by member.
  auto check = ZV_TRY(TarGzReading::open(std::move(client), archive.path, dest, copy.get()));
  const std::uint64_t bytes = ZV_TRY(check_entries(*check, options));
  return CheckedArchive{OpenedArchive{archive.path, std::move(copy)}, bytes};
}

VoidResult unpack_checked_tar_gz(CheckedArchive archive, const std::filesystem::path& destination,
                                 const UnpackOptions& options, std::string_view put_back_by,
                                 const std::optional<KeptJournal>& kept) {
  BeneathRoot root = ZV_TRY(open_destination(destination, options));
  struct statvfs fs;
  if (::fstatvfs(root.fd(), &fs) == 0 &&
      archive.bytes_added > static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize) {
    return fail(ZevirodevError::IoErrno(ENOSPC));
  }
  auto reading =
      ZV_TRY(TarGzReading::open(std::move(archive.copy.fd), archive.copy.path, root.path()));
  UnpackJournal journal;
  if (kept) {
    const JournalHeader header =
        ZV_TRY(JournalHeader::of(root.fd(), root.path(), kept->safety_id, kept->safety_tree));
    journal.attach(ZV_TRY(JournalWriter::create(kept->place, header, kept->appended)));
  }
  Unpacker unpacker(std::move(root), options, &journal);
  VoidResult unpacked = unpacker.unpack(*reading);
  if (unpacked) {
    journal.settle(unpacker.root());
    journal.remove_file();
    return {};
  }
  if (journal.empty()) {
    journal.remove_file();
    return unpacked;
  }
  const ZevirodevError& error = unpacked.error();
  std::string text =
      error.kind() == ZevirodevError::Kind::Io ? error.io().display() : error.display();
  VoidResult put_back = journal.put_back(unpacker.root());
  if (put_back) {
    journal.remove_file();
    text += "; the workspace was put back as it was before the import";
  } else {
    // Kept, the journal has the next start try again: each step is undone there only while
    // the workspace still holds what it left.
    const bool kept_file = journal.has_file();
    journal.keep_file();
    text += fmt::format("; putting the workspace back failed too ({}){}: {}",
                        put_back.error().display(),
                        kept_file ? "; its journal is kept, and the next start of the engine "
                                    "tries again"
                                  : "",
                        put_back_by);
  }
  return fail(ZevirodevError::Io(IoError::custom(std::move(text))));
}

}  // namespace zv
