#include "shadow_git/unpack_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "process/unique_fd.hpp"
#include "shadow_git/beneath_walk.hpp"
#include "shadow_git/unpack_journal_file.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

using Kind = JournalRecord::Kind;
using NameKey = std::pair<std::uint64_t, std::string>;  // a folder's number and a name in it

// How many names the log line lists of each kind before it counts the rest.
constexpr std::size_t kNamesListed = 20;
// Visible names tried for a set-aside entry whose own name was taken since.
constexpr int kBesideAttempts = 100;

class Recovery {
 public:
  Recovery(const ReadJournal& journal, BeneathRoot root)
      : journal_(journal), root_(std::move(root)) {}

  UnpackRecovery run() {
    out_.safety_id = journal_.safety_id;
    out_.safety_tree = journal_.safety_tree;
    for (const JournalRecord& step : journal_.steps) {
      if (step.kind == Kind::Settling) out_.finished = true;
      if (step.kind == Kind::PuttingBack) putting_back_ = true;
      if (step.kind == Kind::Replace || step.kind == Kind::SetAside) {
        asides_.insert(NameKey{step.folder, step.other});
      }
    }
    if (out_.finished) {
      for (const JournalRecord& step : journal_.steps) finish(step);
    } else {
      for (auto step = journal_.steps.rbegin(); step != journal_.steps.rend(); ++step) undo(*step);
    }
    return std::move(out_);
  }

 private:
  // The folder of a step, open; none (noted as a failure unless it is simply gone) when it
  // cannot be opened by its real names.
  int open(std::uint64_t folder) {
    if (!dir_ || folder != dir_number_) {
      dir_.reset();
      dir_number_ = folder;
      auto opened = root_.reopen(journal_.names_of(folder));
      if (!opened) {
        const int err =
            opened.error().kind() == ZevirodevError::Kind::Io ? opened.error().io().os_code : 0;
        if (err != ENOENT && err != ENOTDIR) note_failure(folder, "", std::move(opened).error());
        return -1;
      }
      dir_ = std::move(*opened);
    }
    return dir_->fd.get();
  }

  std::string path_of(std::uint64_t folder, const std::string& name) const {
    std::string path;
    for (const auto& part : journal_.names_of(folder)) path += part + "/";
    return lossy_utf8(path + name);
  }

  void note_failure(std::uint64_t folder, const std::string& name, ZevirodevError error) {
    if (out_.failure) return;
    const std::string text =
        error.kind() == ZevirodevError::Kind::Io ? error.io().display() : error.display();
    out_.failure = fmt::format("{}: {}", path_of(folder, name), text);
  }
  void note_errno(std::uint64_t folder, const std::string& name) {
    note_failure(folder, name, ZevirodevError::IoErrno(errno));
  }

  static std::optional<struct stat> look(int dir, const std::string& name) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
  }

  // Whether `name` holds the entry the step `made` put there.
  static bool holds(int dir, const std::string& name, const JournalRecord& made) {
    if (made.kind == Kind::MadeLink) {
      const auto target = read_link(dir, name);
      return target && *target && **target == made.other;
    }
    const auto st = look(dir, name);
    return st && EntryIdentity::of(*st) == made.identity;
  }

  // A name that holds something other than what the import made there. A journal whose own
  // put-back had begun holds names already put back, which are no change of the user's.
  void leave(const JournalRecord& step, const std::string& name) {
    if (!putting_back_) out_.left.push_back(path_of(step.folder, name));
  }

  void remove(int dir, const JournalRecord& step, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) {
      ++out_.removed;
    } else if (errno != ENOENT) {
      note_errno(step.folder, name);
    }
  }

  // Puts the set-aside entry `aside` back at the step's name, or beside it when the name is
  // taken by something the import did not make.
  void bring_back(int dir, const JournalRecord& step, const std::string& aside) {
    const std::string& name = step.name;
    const NameKey key{step.folder, name};
    const auto own = made_.find(key);
    const bool over_own = own != made_.end() && holds(dir, name, *own->second);
    if (::renameat2(dir, aside.c_str(), dir, name.c_str(), over_own ? 0 : RENAME_NOREPLACE) == 0) {
      ++out_.brought_back;
      restored_.insert(key);
      return;
    }
    if (errno != EEXIST) return note_errno(step.folder, name);
    for (int attempt = 1; attempt <= kBesideAttempts; ++attempt) {
      const std::string beside =
          name + ".before-import" + (attempt == 1 ? "" : "-" + std::to_string(attempt));
      if (::renameat2(dir, aside.c_str(), dir, beside.c_str(), RENAME_NOREPLACE) == 0) {
        out_.kept_beside.emplace_back(path_of(step.folder, name), path_of(step.folder, beside));
        return;
      }
      if (errno != EEXIST) break;
    }
    out_.kept_beside.emplace_back(path_of(step.folder, name), path_of(step.folder, aside));
  }

  void undo(const JournalRecord& step) {
    const int dir = open(step.folder);
    if (dir < 0) return;
    const std::string& name = step.name;
    const NameKey key{step.folder, name};
    switch (step.kind) {
      case Kind::Writing:
        if (!asides_.contains(NameKey{step.folder, step.other})) remove(dir, step, step.other);
        break;
      case Kind::Replace: {
        made_[key] = &step;
        const auto hidden = look(dir, step.other);
        if (hidden && EntryIdentity::of(*hidden) == step.identity) {
          remove(dir, step, step.other);  // the swap was not made
          break;
        }
        const auto at_name = look(dir, name);
        if (at_name && EntryIdentity::of(*at_name) == step.identity) {
          if (!hidden) {
            remove(dir, step, name);  // the name had become free
          } else if (::renameat(dir, step.other.c_str(), dir, name.c_str()) == 0) {
            ++out_.brought_back;
            restored_.insert(key);
          } else {
            note_errno(step.folder, name);
          }
        } else if (hidden) {
          if (at_name) out_.left.push_back(path_of(step.folder, name));
          bring_back(dir, step, step.other);
        } else if (at_name && !restored_.contains(key)) {
          leave(step, name);
        }
        break;
      }
      case Kind::Made:
      case Kind::MadeLink:
        made_[key] = &step;
        if (holds(dir, name, step)) {
          remove(dir, step, name);
        } else if (look(dir, name)) {
          leave(step, name);
        }
        break;
      case Kind::MadeFolder:
        folders_[key] = step.identity;
        break;
      case Kind::MakingFolder: {
        // Made just before the kill, a folder whose identity was not written yet is removed only
        // when empty, as any other.
        const auto st = look(dir, name);
        if (!st) break;
        const auto made = folders_.find(key);
        const bool ours =
            made == folders_.end() ? S_ISDIR(st->st_mode) : made->second.same_folder(*st);
        if (made != folders_.end()) folders_.erase(made);
        if (!ours) {
          out_.left.push_back(path_of(step.folder, name) + "/");
        } else if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) {
          ++out_.removed;
        } else if (errno == ENOTEMPTY || errno == EEXIST) {
          out_.left.push_back(path_of(step.folder, name) + "/");
        } else {
          note_errno(step.folder, name);
        }
        break;
      }
      case Kind::SetAside:
        if (look(dir, step.other)) bring_back(dir, step, step.other);
        break;
      case Kind::ModeChanged: {
        UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!fd || ::fstat(fd.get(), &st) != 0) break;
        const std::uint32_t bits = st.st_mode & 07777;
        if (!step.identity.same_folder(st) || (bits != step.new_mode && bits != step.old_mode)) {
          out_.left.push_back(path_of(step.folder, name) + "/");
        } else if (bits == step.new_mode) {
          if (::fchmod(fd.get(), step.old_mode) == 0) {
            ++out_.set_back;
          } else {
            note_errno(step.folder, name);
          }
        }
        break;
      }
      case Kind::TimesChanged: {
        const auto st = look(dir, name);
        if (!st) break;
        const EntryIdentity now = EntryIdentity::of(*st);
        const bool same_file = now.device == step.identity.device &&
                               now.inode == step.identity.inode && now.size == step.identity.size;
        const bool as_set =
            now.mtime_sec == step.identity.mtime_sec && now.mtime_nsec == step.identity.mtime_nsec;
        const bool as_was = st->st_mtim.tv_sec == step.old_times[1].tv_sec &&
                            st->st_mtim.tv_nsec == step.old_times[1].tv_nsec;
        if (!same_file || (!as_set && !as_was)) {
          out_.left.push_back(path_of(step.folder, name));
        } else if (as_set) {
          if (::utimensat(dir, name.c_str(), step.old_times, AT_SYMLINK_NOFOLLOW) == 0) {
            ++out_.set_back;
          } else {
            note_errno(step.folder, name);
          }
        }
        break;
      }
      case Kind::Header:
      case Kind::Folder:
      case Kind::Settling:
      case Kind::PuttingBack:
        break;
    }
  }

  // The unpack had succeeded: what it had set aside goes, as settling would have removed it.
  void finish(const JournalRecord& step) {
    const int dir = open(step.folder);
    if (dir < 0) return;
    switch (step.kind) {
      case Kind::Replace: {
        const auto hidden = look(dir, step.other);
        if (hidden && !(EntryIdentity::of(*hidden) == step.identity)) {
          remove(dir, step, step.other);
        }
        break;
      }
      case Kind::SetAside:
        remove(dir, step, step.other);
        break;
      case Kind::Writing:
        if (!asides_.contains(NameKey{step.folder, step.other})) remove(dir, step, step.other);
        break;
      default:
        break;
    }
  }

  const ReadJournal& journal_;
  BeneathRoot root_;
  UnpackRecovery out_;
  bool putting_back_ = false;
  std::set<NameKey> asides_;    // hidden names that hold (or will hold) a set-aside entry
  std::set<NameKey> restored_;  // names whose set-aside entry came back
  std::map<NameKey, const JournalRecord*> made_;  // the step that made each name, last first
  std::map<NameKey, EntryIdentity> folders_;      // folders made, until their MakingFolder
  std::optional<BeneathDir> dir_;
  std::uint64_t dir_number_ = 0;
};

void list_names(std::string& out, std::string_view intro, const std::vector<std::string>& names) {
  if (names.empty()) return;
  out += fmt::format("; {}: ", intro);
  for (std::size_t i = 0; i < names.size() && i < kNamesListed; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kNamesListed) out += fmt::format(" and {} more", names.size() - kNamesListed);
}

}  // namespace

Result<std::optional<UnpackRecovery>> put_back_killed_unpack(
    const std::filesystem::path& journal_path, const std::filesystem::path& workspace) {
  auto read = read_journal(journal_path);
  if (!read) {
    if (read.error().kind() == ZevirodevError::Kind::Io && read.error().io().os_code == ENOENT) {
      return std::optional<UnpackRecovery>();
    }
    return fail(std::move(read).error());
  }
  std::optional<UnpackRecovery> recovery;
  if (*read) {
    BeneathRoot root = ZV_TRY(BeneathRoot::open(workspace.string(), {}));
    recovery = Recovery(**read, std::move(root)).run();
  }
  if (::unlink(journal_path.c_str()) != 0 && errno != ENOENT) return fail(last_io_error());
  return recovery;
}

std::string safety_restore_hint(std::string_view safety_tree, std::string_view safety_id) {
  return fmt::format(
      "restore_snapshot with the tree_hash {} of the safety snapshot {} puts it back", safety_tree,
      safety_id);
}

std::string recovery_message(const UnpackRecovery& r) {
  std::string out;
  if (r.finished) {
    out = fmt::format(
        "An import cut short when the engine stopped had written every entry: it was finished, "
        "{} entries it had replaced removed (safety snapshot {}, tree {}; the import's own "
        "snapshot was not taken)",
        r.removed, r.safety_id, r.safety_tree);
  } else {
    out = fmt::format(
        "An import cut short when the engine stopped was put back (safety snapshot {}, tree {}): "
        "{} entries it had made removed, {} entries it had set aside put back, {} folder modes "
        "and file times set back",
        r.safety_id, r.safety_tree, r.removed, r.brought_back, r.set_back);
  }
  list_names(out, "left as found, changed since the import", r.left);
  std::vector<std::string> beside;
  for (const auto& [name, now] : r.kept_beside)
    beside.push_back(name + " (its old entry: " + now + ")");
  list_names(out, "old entries kept beside a name taken since", beside);
  if (r.failure) {
    out += fmt::format("; putting the workspace back failed ({}): {}", *r.failure,
                       safety_restore_hint(r.safety_tree, r.safety_id));
  }
  return out;
}

}  // namespace zv
