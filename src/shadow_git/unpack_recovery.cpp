#include "shadow_git/unpack_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "process/unique_fd.hpp"
#include "shadow_git/beneath_walk.hpp"
#include "shadow_git/tree_names.hpp"
#include "shadow_git/unpack_journal_file.hpp"
#include "shadow_git/workspace_walk.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

using Kind = JournalRecord::Kind;
using NameKey = std::pair<std::uint64_t, std::string>;  // a folder's number and a name in it

// How many names the log line lists of each kind before it counts the rest.
constexpr std::size_t kNamesListed = 20;
// Visible names tried for a set-aside entry whose own name was taken since.
constexpr int kBesideAttempts = 100;

using InodeKey = std::pair<std::uint64_t, std::uint64_t>;  // device and inode

// Whether a folder could not be opened as it is not at its names any more: one of them gone or
// no folder (renamed or moved away), or a symbolic link (put at the name since).
bool not_at_its_names(const ZevirodevError& error) {
  const int err = error.kind() == ZevirodevError::Kind::Io ? error.io().os_code : 0;
  return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

class Recovery {
 public:
  Recovery(const ReadJournal& journal, BeneathRoot root, std::optional<DirIdentity> data_dir,
           OpenedJournal* file)
      : journal_(journal), root_(std::move(root)), data_dir_(data_dir), file_(file) {}

  UnpackRecovery run() {
    out_.safety_id = journal_.header.safety_id;
    out_.safety_tree = journal_.header.safety_tree;
    for (const JournalRecord& step : journal_.steps) scan(step);
    if (auto why = names_a_protected_folder()) {
      out_.refused = std::move(*why);
      return std::move(out_);
    }
    const std::size_t n = journal_.steps.size();
    settled_.assign(n, false);
    find_unreached();
    if (out_.finished) {
      for (std::size_t i = 0; i < n; ++i) step(i);
    } else {
      for (std::size_t i = n; i-- > 0;) step(i);
    }
    count_unreached();
    return std::move(out_);
  }

 private:
  // What the journal says before anything is undone: the state at the kill.
  void scan(const JournalRecord& step) {
    const NameKey key{step.folder, step.name};
    switch (step.kind) {
      case Kind::Settling:
        out_.finished = true;
        break;
      case Kind::PuttingBack:
        putting_back_ = true;
        break;
      case Kind::Replace:
        asides_.insert(NameKey{step.folder, step.other});
        replaced_.insert(key);
        unknown_change_time(step.identity);
        unknown_change_time(step.aside);
        break;
      case Kind::SetAside:
        asides_.insert(NameKey{step.folder, step.other});
        replaced_.insert(key);
        unknown_change_time(step.aside);
        break;
      case Kind::Made:
      case Kind::MovingIn:
        unknown_change_time(step.identity);
        break;
      case Kind::Placed:
        change_times_[InodeKey{step.identity.device, step.identity.inode}] = step.change_time;
        break;
      default:
        break;
    }
  }
  // A step about to move an entry's change time: unknown until a Placed record gives it.
  void unknown_change_time(const EntryIdentity& id) {
    change_times_.erase(InodeKey{id.device, id.inode});
  }

  // Why the journal is not to be used: a folder of a step is the data directory or lies in it
  // (or in a repository folder), or a step names the data directory.
  std::optional<std::string> names_a_protected_folder() const {
    std::optional<BeneathDir> dir;  // the folder of the steps before, when it opened
    std::optional<std::uint64_t> dir_number;
    for (const JournalRecord& step : journal_.steps) {
      if (step.folder != dir_number) {
        dir.reset();
        dir_number = step.folder;
        auto opened = root_.reopen(journal_.names_of(step.folder));
        if (opened && opened->guarded()) {
          return fmt::format("it names {}, in the data directory or a repository folder",
                             path_of(step.folder, ""));
        }
        if (opened) dir = std::move(*opened);
      }
      if (!dir || !data_dir_ || step.name.empty()) continue;
      for (const std::string* name : {&step.name, &step.other}) {
        if (name->empty() || !is_journal_name(*name)) continue;
        const auto st = look(dir->fd.get(), *name);
        if (st && S_ISDIR(st->st_mode) && DirIdentity::of(*st) == *data_dir_) {
          return fmt::format("it names {}, the data directory", path_of(step.folder, *name));
        }
      }
    }
    return std::nullopt;
  }

  // Whether undoing the step (or, finishing, carrying it out) looks at its folder.
  bool acts(const JournalRecord& step) const {
    switch (step.kind) {
      case Kind::Writing:
      case Kind::Replace:
      case Kind::SetAside:
        return true;
      case Kind::MovingIn:
      case Kind::Made:
      case Kind::MadeLink:
      case Kind::MadeFolder:
      case Kind::MakingFolder:
      case Kind::ModeChanged:
      case Kind::TimesChanged:
        return !out_.finished;
      case Kind::Header:
      case Kind::Folder:
      case Kind::Settling:
      case Kind::PuttingBack:
      case Kind::Placed:
      case Kind::Undone:
        break;
    }
    return false;
  }

  // The folders of steps left to do that are not at their names any more, found before any
  // step: a step that makes or changes a folder holding one, whether it comes before or after
  // the steps in it, then waits for them.
  void find_unreached() {
    std::set<std::uint64_t> looked;
    for (std::size_t i = 0; i < journal_.steps.size(); ++i) {
      const JournalRecord& s = journal_.steps[i];
      if (journal_.undone.contains(i) || !acts(s) || !looked.insert(s.folder).second) continue;
      auto opened = root_.reopen(journal_.names_of(s.folder));
      if (!opened && not_at_its_names(opened.error())) unreach(s.folder);
    }
  }
  void unreach(std::uint64_t folder) {
    step_unreached_ = true;
    if (!unreached_.insert(folder).second) return;
    unreached_order_.push_back(folder);
    // It and each folder above it, by their names (a folder may have more than one number).
    for (auto names = journal_.names_of(folder); !names.empty(); names.pop_back()) {
      holding_.insert(names);
    }
  }
  // Whether the step makes or changes a folder that holds one not reached.
  bool holds_unreached(const JournalRecord& step) const {
    if (step.kind != Kind::MakingFolder && step.kind != Kind::MadeFolder &&
        step.kind != Kind::ModeChanged) {
      return false;
    }
    std::vector<std::string> names = journal_.names_of(step.folder);
    names.push_back(step.name);
    return holding_.contains(names);
  }

  // What the steps left in each folder not reached had put there: the import's entries (at
  // names it made or replaced, and a part-written file no rename took in), and the entries it
  // had set aside. A name is counted once, as two renames (where names cannot be swapped) or a
  // name written twice are one entry there.
  void count_unreached() {
    // Hidden names a Replace or MovingIn took in, or the Made right after (a file written under
    // a hidden name where the file system has no unnamed files, then put at a free name).
    std::set<NameKey> taken_in;
    const auto& steps = journal_.steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const JournalRecord& s = steps[i];
      if (s.kind == Kind::Replace || s.kind == Kind::MovingIn ||
          (s.kind == Kind::Writing && i + 1 < steps.size() && steps[i + 1].kind == Kind::Made &&
           steps[i + 1].folder == s.folder)) {
        taken_in.insert(NameKey{s.folder, s.other});
      }
    }
    // By path, as a folder may have more than one number.
    std::map<std::string, std::pair<std::set<NameKey>, std::set<NameKey>>> found;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const JournalRecord& s = steps[i];
      if (!unreached_.contains(s.folder) || settled_[i] || journal_.undone.contains(i)) continue;
      auto& [entries, set_aside] = found[path_of(s.folder, "")];
      const NameKey name{s.folder, s.name};
      switch (s.kind) {
        case Kind::Replace:
          entries.insert(name);
          set_aside.insert(name);
          break;
        case Kind::SetAside:
          set_aside.insert(name);
          break;
        case Kind::Made:
        case Kind::MadeLink:
        case Kind::MovingIn:
        case Kind::MakingFolder:
          entries.insert(name);
          break;
        case Kind::Writing:
          if (!taken_in.contains(NameKey{s.folder, s.other})) {
            entries.insert(NameKey{s.folder, s.other});
          }
          break;
        default:
          break;
      }
    }
    std::set<std::string> told;
    for (const std::uint64_t folder : unreached_order_) {
      std::string path = path_of(folder, "");
      if (!told.insert(path).second) continue;
      const auto& [entries, set_aside] = found[path];
      out_.unreached.push_back({std::move(path), entries.size(), set_aside.size()});
    }
  }

  // The step numbered `i`: done at an earlier start (its findings taken over), or done now and
  // marked in the journal unless it failed.
  void step(std::size_t i) {
    const JournalRecord& s = journal_.steps[i];
    if (const auto done = journal_.undone.find(i); done != journal_.undone.end()) {
      return replay(s, done->second);
    }
    const bool acting = acts(s);
    if (acting && (unreached_.contains(s.folder) || holds_unreached(s))) {
      ++out_.steps_left;  // for a start once the folder is back at its names
      return;
    }
    step_failed_ = false;
    step_unreached_ = false;
    marks_ = 0;
    if (acting && out_.finished) {
      finish(s);
    } else if (acting) {
      undo(s);
    }
    if (step_failed_ || step_unreached_) {
      ++out_.steps_left;
      return;
    }
    settled_[i] = true;
    if (file_ == nullptr || !file_->writable) return;
    JournalRecord mark;
    mark.kind = Kind::Undone;
    mark.folder = i;
    mark.new_mode = marks_;
    (void)append_to_journal(*file_, mark);  // unmarked, the step is looked at again: no harm
  }

  // What a step done at an earlier start left known.
  void replay(const JournalRecord& step, std::uint32_t marks) {
    const NameKey key{step.folder, step.name};
    switch (step.kind) {
      case Kind::Replace:
      case Kind::Made:
      case Kind::MadeLink:
      case Kind::MovingIn:
        made_[key] = &step;
        break;
      case Kind::MadeFolder:
        folders_[key] = step.identity;
        break;
      case Kind::MakingFolder:
        folders_.erase(key);
        break;
      default:
        break;
    }
    if ((marks & kUndoneRestored) != 0) restored_.insert(key);
    if ((marks & (kUndoneLeft | kUndoneLeftFolder)) != 0 && left_.insert(key).second) {
      const bool folder = (marks & kUndoneLeftFolder) != 0;
      out_.left.push_back(path_of(step.folder, step.name) + (folder ? "/" : ""));
    }
  }

  // The folder of a step, open; none when it cannot be opened by its real names (noted as a
  // folder not reached when it is not at them any more, as a failure otherwise).
  int open(std::uint64_t folder) {
    if (!dir_ || folder != dir_number_) {
      dir_.reset();
      dir_number_ = folder;
      auto opened = root_.reopen(journal_.names_of(folder));
      if (!opened) {
        if (not_at_its_names(opened.error())) {
          unreach(folder);
        } else {
          note_failure(folder, "", std::move(opened).error());
        }
        return -1;
      }
      if (opened->guarded()) return -1;  // never reached: such a journal is not used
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
    step_failed_ = true;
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

  // Whether `st` is the entry `id`, its change time as the import or this put-back left it
  // where that is known.
  bool is_own(const struct stat& st, const EntryIdentity& id) const {
    if (!(EntryIdentity::of(st) == id)) return false;
    const InodeKey inode{id.device, id.inode};
    auto known = moved_.find(inode);
    if (known == moved_.end()) {
      known = change_times_.find(inode);
      if (known == change_times_.end()) return true;  // placed just before the kill
    }
    return st.st_ctim.tv_sec == known->second.tv_sec && st.st_ctim.tv_nsec == known->second.tv_nsec;
  }

  // Whether `name` holds the entry the step `made` put there.
  bool holds(int dir, const std::string& name, const JournalRecord& made) const {
    if (made.kind == Kind::MadeLink) {
      const auto target = read_link(dir, name);
      return target && *target && **target == made.other;
    }
    const auto st = look(dir, name);
    return st && is_own(*st, made.identity);
  }

  // The change time this put-back gave the entry at `name` (a rename moves it).
  void moved(int dir, const std::string& name) {
    if (const auto st = look(dir, name)) moved_[InodeKey{st->st_dev, st->st_ino}] = st->st_ctim;
  }
  bool rename(int dir, const std::string& from, const std::string& to, unsigned flags) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), flags) != 0) return false;
    moved(dir, to);
    return true;
  }

  // A name that holds something other than what the import made there. A journal whose own
  // put-back had begun holds names already put back, which are no change of the user's.
  void leave(const JournalRecord& step, const std::string& name, bool folder = false) {
    if (putting_back_ || !left_.insert(NameKey{step.folder, name}).second) return;
    out_.left.push_back(path_of(step.folder, name) + (folder ? "/" : ""));
    marks_ |= folder ? kUndoneLeftFolder : kUndoneLeft;
  }

  // Removes `name`; a file with other names keeps them, and the change time the removal gave
  // it is known from then on. Whether it was removed.
  bool remove(int dir, const JournalRecord& step, const std::string& name) {
    const auto st = look(dir, name);
    if (!st) return false;
    UniqueFd still;
    if (st->st_nlink > 1) still.reset(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (::unlinkat(dir, name.c_str(), 0) != 0) {
      if (errno != ENOENT) note_errno(step.folder, name);
      return false;
    }
    struct stat after;
    if (still && ::fstat(still.get(), &after) == 0) {
      moved_[InodeKey{after.st_dev, after.st_ino}] = after.st_ctim;
    }
    return true;
  }
  // A removal of what the import made at `name`, counted when the name was free before it.
  void remove_made(int dir, const JournalRecord& step, const std::string& name) {
    if (remove(dir, step, name) && !replaced_.contains(NameKey{step.folder, name})) {
      ++out_.removed;
    }
  }

  // Puts the set-aside entry `aside` back at the step's name, or beside it when the name is
  // taken by something the import did not make.
  void bring_back(int dir, const JournalRecord& step, const std::string& aside) {
    const std::string& name = step.name;
    const NameKey key{step.folder, name};
    const auto own = made_.find(key);
    const bool over_own = own != made_.end() && holds(dir, name, *own->second);
    if (rename(dir, aside, name, over_own ? 0 : RENAME_NOREPLACE)) {
      ++out_.brought_back;
      restored_.insert(key);
      marks_ |= kUndoneRestored;
      return;
    }
    if (errno != EEXIST) return note_errno(step.folder, name);
    for (int attempt = 1; attempt <= kBesideAttempts; ++attempt) {
      const std::string beside =
          name + ".before-import" + (attempt == 1 ? "" : "-" + std::to_string(attempt));
      if (rename(dir, aside, beside, RENAME_NOREPLACE)) {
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
      case Kind::Writing: {
        // A part-written file: only a regular file at the hidden name, never one set aside.
        const auto st = look(dir, step.other);
        if (st && S_ISREG(st->st_mode) && !asides_.contains(NameKey{step.folder, step.other})) {
          remove(dir, step, step.other);
        }
        break;
      }
      case Kind::Replace: {
        made_[key] = &step;
        const auto hidden = look(dir, step.other);
        if (hidden && EntryIdentity::of(*hidden) == step.identity) {
          remove(dir, step, step.other);  // the swap was not made
          break;
        }
        const auto at_name = look(dir, name);
        if (at_name && is_own(*at_name, step.identity)) {
          if (!hidden) {
            if (remove(dir, step, name)) ++out_.removed;  // the name had become free
          } else if (rename(dir, step.other, name, 0)) {
            ++out_.brought_back;
            restored_.insert(key);
            marks_ |= kUndoneRestored;
          } else {
            note_errno(step.folder, name);
          }
        } else if (hidden) {
          if (at_name) leave(step, name);
          bring_back(dir, step, step.other);
        } else if (at_name && !restored_.contains(key)) {
          leave(step, name);
        }
        break;
      }
      case Kind::MovingIn: {
        // Renamed from its hidden name to a free one: renamed back, for the set-aside entry
        // (the step before) to take the name again.
        made_[key] = &step;
        const auto at_name = look(dir, name);
        if (!at_name) break;
        if (!is_own(*at_name, step.identity)) {
          if (!restored_.contains(key)) leave(step, name);
        } else if (!rename(dir, name, step.other, RENAME_NOREPLACE)) {
          if (errno == EEXIST) {
            remove(dir, step, name);
          } else {
            note_errno(step.folder, name);
          }
        }
        break;
      }
      case Kind::Made:
      case Kind::MadeLink:
        made_[key] = &step;
        if (holds(dir, name, step)) {
          remove_made(dir, step, name);
        } else if (look(dir, name) && !restored_.contains(key)) {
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
        const auto made = folders_.find(key);
        const bool ours =
            st && (made == folders_.end() ? S_ISDIR(st->st_mode) : made->second.same_folder(*st));
        if (made != folders_.end()) folders_.erase(made);
        if (!st) break;
        if (!ours) {
          leave(step, name, /*folder=*/true);
        } else if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) {
          ++out_.removed;
        } else if (errno == ENOTEMPTY || errno == EEXIST) {
          leave(step, name, /*folder=*/true);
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
          leave(step, name, /*folder=*/true);
        } else if (bits == step.new_mode && bits != step.old_mode) {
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
        const bool same_file = S_ISREG(st->st_mode) && now.device == step.identity.device &&
                               now.inode == step.identity.inode && now.size == step.identity.size;
        const bool as_set =
            now.mtime_sec == step.identity.mtime_sec && now.mtime_nsec == step.identity.mtime_nsec;
        const bool as_was = st->st_mtim.tv_sec == step.old_times[1].tv_sec &&
                            st->st_mtim.tv_nsec == step.old_times[1].tv_nsec;
        if (!same_file || (!as_set && !as_was)) {
          leave(step, name);
        } else if (as_set && !as_was) {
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
      case Kind::Placed:
      case Kind::Undone:
        break;
    }
  }

  // Removes the set-aside entry at the hidden name `aside` while it is the entry `id` the
  // journal says was set aside; another one there is named.
  void remove_set_aside(int dir, const JournalRecord& step, const std::string& aside,
                        const EntryIdentity& id) {
    const auto st = look(dir, aside);
    if (!st) return;
    if (!(EntryIdentity::of(*st) == id)) return leave(step, aside);
    if (remove(dir, step, aside)) ++out_.removed;
  }

  // The unpack had succeeded: what it had set aside goes, as settling would have removed it.
  void finish(const JournalRecord& step) {
    const int dir = open(step.folder);
    if (dir < 0) return;
    switch (step.kind) {
      case Kind::Replace: {
        const auto hidden = look(dir, step.other);
        if (hidden && !(EntryIdentity::of(*hidden) == step.identity)) {
          remove_set_aside(dir, step, step.other, step.aside);
        }
        break;
      }
      case Kind::SetAside:
        remove_set_aside(dir, step, step.other, step.aside);
        break;
      case Kind::Writing: {
        const auto st = look(dir, step.other);
        if (st && S_ISREG(st->st_mode) && !asides_.contains(NameKey{step.folder, step.other})) {
          remove(dir, step, step.other);
        }
        break;
      }
      default:
        break;
    }
  }

  const ReadJournal& journal_;
  BeneathRoot root_;
  std::optional<DirIdentity> data_dir_;
  OpenedJournal* file_;
  UnpackRecovery out_;
  bool putting_back_ = false;
  bool step_failed_ = false;
  bool step_unreached_ = false;
  std::vector<bool> settled_;                   // steps done now
  std::set<std::uint64_t> unreached_;           // folders not at their names
  std::vector<std::uint64_t> unreached_order_;  // the same, as found
  std::set<std::vector<std::string>> holding_;  // they and the folders above them, by names
  std::uint32_t marks_ = 0;
  std::set<NameKey> asides_;    // hidden names that hold (or will hold) a set-aside entry
  std::set<NameKey> replaced_;  // names whose entry the import set aside
  std::set<NameKey> restored_;  // names whose set-aside entry came back
  std::set<NameKey> left_;      // names told as changed since the import
  std::map<NameKey, const JournalRecord*> made_;  // the step that made each name, last first
  std::map<NameKey, EntryIdentity> folders_;      // folders made, until their MakingFolder
  // Change times: as the import left each entry it placed (where the journal gives one), and as
  // this put-back left each entry it moved.
  std::map<InodeKey, struct timespec> change_times_;
  std::map<InodeKey, struct timespec> moved_;
  std::optional<BeneathDir> dir_;
  std::uint64_t dir_number_ = 0;
};

std::string canonical_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : path.native();
}

// `names`, the first kNamesListed of them, then how many more.
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kNamesListed; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kNamesListed) out += fmt::format(" and {} more", names.size() - kNamesListed);
  return out;
}

void list_names(std::string& out, std::string_view intro, const std::vector<std::string>& names) {
  if (names.empty()) return;
  out += fmt::format("; {}: {}", intro, listed(names));
}

// Moves the journal of another folder aside in its folder, under a name no journal is looked
// for at: the path it now has.
Result<std::string> set_journal_aside(const JournalPlace& place) {
  for (int attempt = 1; attempt <= kBesideAttempts; ++attempt) {
    const std::string aside =
        place.name + ".of-another-folder" + (attempt == 1 ? "" : "-" + std::to_string(attempt));
    if (::renameat2(place.folder.get(), place.name.c_str(), place.folder.get(), aside.c_str(),
                    RENAME_NOREPLACE) == 0) {
      return lossy_utf8((place.path.parent_path() / aside).native());
    }
    if (errno != EEXIST) return fail(last_io_error());
  }
  return fail(ZevirodevError::IoErrno(EEXIST));
}

}  // namespace

Result<std::optional<UnpackRecovery>> put_back_killed_unpack(const JournalPlace& place,
                                                             const std::filesystem::path& workspace,
                                                             DataDirOrigin origin) {
  auto opened = open_journal(place);
  if (!opened) {
    if (opened.error().kind() == ZevirodevError::Kind::Io &&
        opened.error().io().os_code == ENOENT) {
      return std::optional<UnpackRecovery>();
    }
    return fail(std::move(opened).error());
  }
  if (!opened->journal) {
    // Cut before its header was whole: nothing was done yet.
    if (::unlinkat(place.folder.get(), place.name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(last_io_error());
    }
    return std::optional<UnpackRecovery>();
  }
  const ReadJournal& journal = *opened->journal;
  UnpackRecovery recovery;
  recovery.safety_id = journal.header.safety_id;
  recovery.safety_tree = journal.header.safety_tree;
  recovery.journal = lossy_utf8(place.path.native());
  const std::string here = canonical_path(workspace);
  // The data directory is the journal's folder, as it was checked: never entered, wherever it
  // lies in the workspace.
  struct stat data_st;
  if (::fstat(place.folder.get(), &data_st) != 0) return fail(last_io_error());
  const std::optional<DirIdentity> data_dir = DirIdentity::of(data_st);
  BeneathRoot root = ZV_TRY(BeneathRoot::open(here, [data_dir](const std::string& name, int fd) {
    struct stat dir;
    return is_git_alias(name) ||
           (data_dir && ::fstat(fd, &dir) == 0 && DirIdentity::of(dir) == *data_dir);
  }));
  struct stat st;
  if (::fstat(root.fd(), &st) != 0) return fail(last_io_error());
  if (!journal.header.binds(st)) {
    recovery.other_workspace = lossy_utf8(journal.header.workspace_path);
    if (origin == DataDirOrigin::Default) recovery.set_aside_as = ZV_TRY(set_journal_aside(place));
    return std::optional<UnpackRecovery>(std::move(recovery));
  }
  if (journal.broken) {
    recovery.refused = *journal.broken;
    return std::optional<UnpackRecovery>(std::move(recovery));
  }
  std::string keep_journal = recovery.journal;
  recovery = Recovery(journal, std::move(root), data_dir, &*opened).run();
  recovery.journal = std::move(keep_journal);
  if (!recovery.refused && !recovery.failure && recovery.unreached.empty() &&
      ::unlinkat(place.folder.get(), place.name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(last_io_error());
  }
  return std::optional<UnpackRecovery>(std::move(recovery));
}

Result<std::optional<UnpackRecovery>> put_back_killed_unpack(
    const std::filesystem::path& journal, const std::filesystem::path& workspace) {
  return put_back_killed_unpack(ZV_TRY(JournalPlace::at(journal)), workspace, DataDirOrigin::Named);
}

std::string safety_restore_hint(std::string_view safety_tree, std::string_view safety_id) {
  return fmt::format(
      "restore_snapshot with the tree_hash {} of the safety snapshot {} puts it back", safety_tree,
      safety_id);
}

std::string recovery_message(const UnpackRecovery& r) {
  if (r.set_aside_as) {
    return fmt::format(
        "The journal {} of an import cut short when the engine stopped is of another workspace "
        "folder, not this one: it came with a copy or a clone of the folder, so it was set aside "
        "as {}; nothing was put back, and imports run here again",
        r.journal, *r.set_aside_as);
  }
  if (r.other_workspace) {
    return fmt::format(
        "The journal {} of an import cut short when the engine stopped is for the workspace {}, "
        "not this one: it is left for the next start on that workspace (safety snapshot {}, tree "
        "{}), and an import here is refused while it stands",
        r.journal, *r.other_workspace, r.safety_id, r.safety_tree);
  }
  if (r.refused) {
    return fmt::format(
        "The journal {} of an import cut short when the engine stopped was not used, as {}: "
        "nothing was put back and the journal is kept (an import is refused while it stands); "
        "look at the workspace, then remove the journal",
        r.journal, *r.refused);
  }
  // Told as done only when every step was: a folder not reached or a step that failed leaves
  // part of the import in the workspace, and its journal.
  const bool whole = r.unreached.empty() && !r.failure;
  const std::string snapshot =
      fmt::format("safety snapshot {}, tree {}", r.safety_id, r.safety_tree);
  // A warning of an import not wholly undone never says "was put back", not even of the
  // entries it did put back.
  const char* done = r.finished ? "finished" : "put back";
  std::string out;
  if (r.finished) {
    out = fmt::format(
        "An import cut short when the engine stopped had written every entry: it was {}finished "
        "({}; the import's own snapshot was not taken): ",
        whole ? "" : "only partly ", snapshot);
  } else {
    out = fmt::format("An import cut short when the engine stopped {} ({}): ",
                      whole ? "was put back" : "is not wholly undone", snapshot);
  }
  if (!r.unreached.empty()) {
    std::vector<std::string> folders;
    for (const auto& u : r.unreached) {
      folders.push_back(fmt::format("{} ({} of the import's entries, {} entries it had set aside)",
                                    u.path, u.entries, u.set_aside));
    }
    out += fmt::format(
        "the folders it wrote in that are not at their names now (renamed, moved away or "
        "removed since, or a link put at a name) are not {}: {}; in the other folders, ",
        done, listed(folders));
  }
  if (r.finished) {
    out += fmt::format("{} entries it had replaced removed", r.removed);
  } else {
    out += fmt::format(
        "{} entries it had made removed, {} entries it had set aside {}, {} folder modes and file "
        "times set back",
        r.removed, r.brought_back, whole ? "put back" : "back at their names", r.set_back);
  }
  list_names(out, "left as found, changed since the import", r.left);
  std::vector<std::string> beside;
  for (const auto& [name, now] : r.kept_beside)
    beside.push_back(name + " (its old entry: " + now + ")");
  list_names(out, "old entries kept beside a name taken since", beside);
  if (whole) return out;
  if (r.failure) out += fmt::format("; putting the workspace back failed ({})", *r.failure);
  out += fmt::format(
      "{}{} of its steps are left, its journal {} is kept and the next start tries them again{}; "
      "{}",
      r.failure ? ": " : "; ", r.steps_left, r.journal,
      r.unreached.empty() ? ""
                          : ", those of the folders not at their names once they are back there "
                            "(remove the journal if they will not be)",
      safety_restore_hint(r.safety_tree, r.safety_id));
  return out;
}

std::string unusable_journal_message(const std::filesystem::path& journal,
                                     const ZevirodevError& error) {
  const std::string why =
      error.kind() == ZevirodevError::Kind::Io ? error.io().display() : error.display();
  return fmt::format(
      "The journal {} of an import cut short when the engine stopped could not be used ({}): "
      "nothing was put back and the file is kept (an import is refused while it stands); look "
      "at the workspace, then remove it",
      lossy_utf8(journal.native()), why);
}

}  // namespace zv
