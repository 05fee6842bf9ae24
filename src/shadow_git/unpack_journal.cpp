/*
 * Keeps two accounts of an unpack: steps in memory, which drive undoing and settling in this
 * process, and records in an optional file for a later start. For most changes the caller writes
 * the record with a `will_*` call, makes the change, then notes the step in memory. Records that
 * follow their effect cannot stop it, so their first failure is held in `unwritten_` until
 * `written()` is asked. At the end the steps are either walked backwards by `put_back` or have
 * their set-aside files deleted by `settle`, and both leave the step list empty.
 */
#include "shadow_git/unpack_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "process/unique_fd.hpp"
#include "shadow_git/beneath_walk.hpp"
#include "util/file_replacement.hpp"

namespace zv {
namespace {

// Folders reopened by their names, the last one kept: steps of one folder come together.
class FolderCache {
 public:
  explicit FolderCache(const BeneathRoot& root) : root_(root) {}

  Result<int> open(const UnpackJournal::Folder& folder) {
    // Folders compare by pointer, not by names, so equal paths built as separate nodes are
    // reopened. The test of `dir_` is needed for the destination itself, whose null folder equals
    // the initial `names_`.
    if (!dir_ || folder != names_) {
      // Dropped before reopening, so that a failed reopen leaves nothing open under the new
      // `names_` and the next call tries again.
      dir_.reset();
      names_ = folder;
      dir_ = ZV_TRY(root_.reopen(UnpackJournal::names_of(folder)));
    }
    // The cache still owns this descriptor: it is good only until a call for another folder closes
    // it.
    return dir_->fd.get();
  }

 private:
  const BeneathRoot& root_;
  UnpackJournal::Folder names_;
  std::optional<BeneathDir> dir_;
};

}  // namespace

UnpackJournal::Folder UnpackJournal::child(Folder parent, std::string name) {
  return std::make_shared<const FolderName>(FolderName{std::move(parent), std::move(name)});
}

UnpackJournal::Folder UnpackJournal::folder_of(const std::vector<std::string>& names) {
  Folder folder;
  // Names run from the destination down: {"a", "b"} gives the node "b" whose parent is "a", and an
  // empty list gives null, the destination.
  for (const auto& name : names) folder = child(std::move(folder), name);
  return folder;
}

std::vector<std::string> UnpackJournal::names_of(const Folder& folder) {
  std::vector<std::string> names;
  // The links lead only upwards, so names are gathered deepest first and then turned round.
  for (const FolderName* at = folder.get(); at != nullptr; at = at->parent.get()) {
    names.push_back(at->name);
  }
  std::reverse(names.begin(), names.end());
  return names;
}

void UnpackJournal::made(Folder folder, std::string name, bool is_folder) {
  steps_.push_back(Step{is_folder ? Step::Kind::MadeFolder : Step::Kind::Made,
                        std::move(folder),
                        std::move(name),
                        {},
                        0});
}

int UnpackJournal::set_aside(int dir, Folder folder, const std::string& name,
                             const struct stat& st) {
  // The hidden form of every file the engine writes aside, which snapshots skip.
  std::string aside = new_replacement_temporary_name();
  // The record has to be in the file before the rename. An error without an OS code becomes EIO,
  // because returning 0 would tell the caller that the move was made.
  if (auto noted = will_set_aside(folder, name, aside, st); !noted) {
    return noted.error().kind() == ZevirodevError::Kind::Io && noted.error().io().os_code != 0
               ? noted.error().io().os_code
               : EIO;
  }
  // RENAME_NOREPLACE makes a taken hidden name fail with EEXIST instead of overwriting it. The
  // step is noted only after success, so `put_back` does not try to bring back something that
  // never moved.
  if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) != 0) return errno;
  was_set_aside(std::move(folder), name, std::move(aside));
  return 0;
}

void UnpackJournal::was_set_aside(Folder folder, std::string name, std::string aside) {
  steps_.push_back(
      Step{Step::Kind::SetAside, std::move(folder), std::move(name), std::move(aside), 0});
}

void UnpackJournal::made_folder(Folder folder, std::string name, const struct stat& st) {
  // After one failed record no more are tried here, but the step below is still kept in memory, so
  // `put_back` in this process can remove the folder.
  if (file_ && !unwritten_) {
    JournalRecord r;
    r.kind = JournalRecord::Kind::MadeFolder;
    r.name = name;
    r.identity = EntryIdentity::of(st);
    if (auto noted = record(std::move(r), folder); !noted) unwritten_ = std::move(noted).error();
  }
  made(std::move(folder), std::move(name), /*is_folder=*/true);
}

std::uint64_t UnpackJournal::number(const Folder& folder) {
  if (!folder) return 0;
  // A folder is known to the file by its node's address and is numbered on first use. Its parent
  // is numbered first, so that a reader meets the parent's number before the child's: for a new
  // "a/b" in a fresh journal, "a" gets 1 and "b" gets 2 with parent 1. Number 0 is the
  // destination. Needs `file_` to be set, which `record` checks.
  if (const std::uint64_t known = file_->folder_number(folder.get()); known != 0) return known;
  const std::uint64_t parent = number(folder->parent);
  return file_->number_folder(folder, parent, folder->name);
}

VoidResult UnpackJournal::record(JournalRecord record, const Folder& folder) {
  if (!file_) return {};
  record.folder = number(folder);
  return file_->append(record);
}

VoidResult UnpackJournal::will_make_folder(const Folder& folder, const std::string& name) {
  if (!file_) return {};
  JournalRecord r;
  r.kind = JournalRecord::Kind::MakingFolder;
  r.name = name;
  return record(std::move(r), folder);
}

VoidResult UnpackJournal::will_write_hidden(const Folder& folder, const std::string& hidden) {
  if (!file_) return {};
  JournalRecord r;
  r.kind = JournalRecord::Kind::Writing;
  r.other = hidden;
  return record(std::move(r), folder);
}

VoidResult UnpackJournal::will_replace(const Folder& folder, const std::string& name,
                                       const std::string& hidden, const struct stat& st,
                                       const struct stat& old) {
  if (!file_) return {};
  JournalRecord r;
  r.kind = JournalRecord::Kind::Replace;
  r.name = name;
  r.other = hidden;
  // `identity` describes the new file still under the hidden name, `aside` the old entry at
  // `name`; swapping them would make the record claim the opposite.
  r.identity = EntryIdentity::of(st);
  r.aside = EntryIdentity::of(old);
  return record(std::move(r), folder);
}

VoidResult UnpackJournal::will_move_in(const Folder& folder, const std::string& name,
                                       const std::string& hidden, const struct stat& st) {
  if (!file_) return {};
  JournalRecord r;
  r.kind = JournalRecord::Kind::MovingIn;
  r.name = name;
  r.other = hidden;
  r.identity = EntryIdentity::of(st);
  return record(std::move(r), folder);
}

void UnpackJournal::placed(const Folder& folder, const std::string& name, const struct stat& st) {
  // Does nothing once a record has failed, so the error kept is the first one.
  if (!file_ || unwritten_) return;
  JournalRecord r;
  r.kind = JournalRecord::Kind::Placed;
  r.name = name;
  r.identity = EntryIdentity::of(st);
  r.change_time = st.st_ctim;
  if (auto noted = record(std::move(r), folder); !noted) unwritten_ = std::move(noted).error();
}

VoidResult UnpackJournal::will_make(const Folder& folder, const std::string& name,
                                    const struct stat& st) {
  if (!file_) return {};
  JournalRecord r;
  r.kind = JournalRecord::Kind::Made;
  r.name = name;
  r.identity = EntryIdentity::of(st);
  return record(std::move(r), folder);
}

VoidResult UnpackJournal::will_make_link(const Folder& folder, const std::string& name,
                                         const std::string& target) {
  if (!file_) return {};
  JournalRecord r;
  r.kind = JournalRecord::Kind::MadeLink;
  r.name = name;
  r.other = target;
  return record(std::move(r), folder);
}

VoidResult UnpackJournal::will_set_aside(const Folder& folder, const std::string& name,
                                         const std::string& aside, const struct stat& old) {
  if (!file_) return {};
  JournalRecord r;
  r.kind = JournalRecord::Kind::SetAside;
  r.name = name;
  r.other = aside;
  r.aside = EntryIdentity::of(old);
  return record(std::move(r), folder);
}

VoidResult UnpackJournal::will_change_mode(const Folder& folder, const std::string& name,
                                           const struct stat& st, mode_t mode) {
  if (!file_) return {};
  JournalRecord r;
  r.kind = JournalRecord::Kind::ModeChanged;
  r.name = name;
  r.identity = EntryIdentity::of(st);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 040755
  // is stored as 0755.
  r.old_mode = st.st_mode & 07777;
  r.new_mode = mode & 07777;
  return record(std::move(r), folder);
}

VoidResult UnpackJournal::will_set_times(const Folder& folder, const std::string& name,
                                         const struct stat& st, const struct timespec& time) {
  if (!file_) return {};
  JournalRecord r;
  r.kind = JournalRecord::Kind::TimesChanged;
  r.name = name;
  r.identity = EntryIdentity::of(st);
  // The identity carries the modification time the file is about to have, so it matches the file
  // after the change; the times to restore go in `old_times`.
  r.identity.mtime_sec = time.tv_sec;
  r.identity.mtime_nsec = time.tv_nsec;
  r.old_times[0] = st.st_atim;
  r.old_times[1] = st.st_mtim;
  return record(std::move(r), folder);
}

VoidResult UnpackJournal::written() const {
  // The failure is not cleared, so each later call reports it again.
  if (unwritten_) return fail(*unwritten_);
  return {};
}

void UnpackJournal::remove_file() {
  if (!file_) return;
  // Unlinked while the writer still exists, since the writer holds the folder and name. After the
  // reset the `will_*` calls succeed without writing.
  file_->remove();
  file_.reset();
}

void UnpackJournal::mode_changed(Folder folder, std::string name, mode_t mode) {
  steps_.push_back(Step{Step::Kind::ModeChanged, std::move(folder), std::move(name), {}, mode});
}

void UnpackJournal::times_changed(Folder folder, std::string name,
                                  const struct timespec (&times)[2]) {
  steps_.push_back(Step{
      Step::Kind::TimesChanged, std::move(folder), std::move(name), {}, 0, {times[0], times[1]}});
}

VoidResult UnpackJournal::put_back(const BeneathRoot& root) {
  // A kill while putting back leaves names already put back: the next start then knows that an
  // old entry at a name the unpack made is no change of the user's.
  if (file_) {
    JournalRecord r;
    r.kind = JournalRecord::Kind::PuttingBack;
    (void)record(std::move(r), nullptr);
  }
  FolderCache folders(root);
  std::optional<ZevirodevError> first;
  const auto note = [&](ZevirodevError e) {
    if (!first) first = std::move(e);
  };
  // Backwards, because later steps rest on earlier ones: a file made in a new folder must go
  // before the folder can be removed, and a new file must leave its name before the old one is
  // renamed back to it.
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    auto dir = folders.open(step->folder);
    if (!dir) {
      // A folder that is gone took what the unpack made in it along.
      if (step->kind == Step::Kind::Made || step->kind == Step::Kind::MadeFolder) continue;
      note(std::move(dir).error());
      continue;
    }
    const char* name = step->name.c_str();
    switch (step->kind) {
      case Step::Kind::Made:
      case Step::Kind::MadeFolder: {
        const int flags = step->kind == Step::Kind::MadeFolder ? AT_REMOVEDIR : 0;
        // A name already gone counts as undone. A made folder that still holds something is not
        // emptied: its removal fails and is noted.
        if (::unlinkat(*dir, name, flags) != 0 && errno != ENOENT) note(last_io_error());
        break;
      }
      case Step::Kind::SetAside:
        if (::renameat(*dir, step->aside.c_str(), *dir, name) != 0) note(last_io_error());
        break;
      case Step::Kind::ModeChanged: {
        // O_DIRECTORY and O_NOFOLLOW make the open fail if a link or a file now stands at the
        // name, so the bits are not given to something else.
        UniqueFd fd(::openat(*dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fchmod(fd.get(), step->mode) != 0) note(last_io_error());
        break;
      }
      case Step::Kind::TimesChanged:
        if (::utimensat(*dir, name, step->times, AT_SYMLINK_NOFOLLOW) != 0) note(last_io_error());
        break;
    }
  }
  // Cleared even after failures, so a second call has no steps to retry.
  steps_.clear();
  if (first) return fail(std::move(*first));
  return {};
}

void UnpackJournal::settle(const BeneathRoot& root) {
  // A kill while removing leaves a journal that the next start finishes instead of undoing;
  // without that record the journal goes first, as undoing part of the removals would lose the
  // old entries removed and the new ones both.
  if (file_) {
    JournalRecord r;
    r.kind = JournalRecord::Kind::Settling;
    if (!record(std::move(r), nullptr)) remove_file();
  }
  std::vector<const Step*> aside;
  // These point into `steps_`, which must not change until the threads are joined.
  for (const Step& step : steps_) {
    if (step.kind == Step::Kind::SetAside) aside.push_back(&step);
  }
  // Each removal frees a file's blocks, which costs the file system more than the unpack's own
  // steps: many are shared among a few threads, each taking a run of them (a run mostly of one
  // folder, as the steps of a folder come together).
  constexpr std::size_t kPerThread = 1024;
  constexpr std::size_t kMaxThreads = 4;
  // Below 2048 files the calling thread works alone; 3000 give 2 threads, and 4096 or more give 4.
  const std::size_t threads = std::clamp<std::size_t>(aside.size() / kPerThread, 1, kMaxThreads);
  const auto remove = [&](std::size_t from, std::size_t to) {
    // Each thread has its own cache, as `open` changes it without a lock. Failed removals are
    // passed over and leave the hidden file behind.
    FolderCache folders(root);
    for (std::size_t i = from; i < to; ++i) {
      if (auto dir = folders.open(aside[i]->folder)) ::unlinkat(*dir, aside[i]->aside.c_str(), 0);
    }
  };
  std::vector<std::thread> helpers;
  // Rounded up so that no file is left over: 4097 files on 4 threads give runs of 1025, the last
  // one cut to 1022 by the `min`.
  const std::size_t run = (aside.size() + threads - 1) / threads;
  for (std::size_t t = 1; t < threads; ++t) {
    helpers.emplace_back(remove, t * run, std::min(aside.size(), (t + 1) * run));
  }
  remove(0, std::min(aside.size(), run));
  for (auto& helper : helpers) helper.join();
  steps_.clear();
}

}  // namespace zv
