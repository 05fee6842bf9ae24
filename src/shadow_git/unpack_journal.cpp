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
    if (!dir_ || folder != names_) {
      dir_.reset();
      names_ = folder;
      dir_ = ZV_TRY(root_.reopen(UnpackJournal::names_of(folder)));
    }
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
  for (const auto& name : names) folder = child(std::move(folder), name);
  return folder;
}

std::vector<std::string> UnpackJournal::names_of(const Folder& folder) {
  std::vector<std::string> names;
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

int UnpackJournal::set_aside(int dir, Folder folder, const std::string& name) {
  // The hidden form of every file the engine writes aside, which snapshots skip.
  std::string aside = new_replacement_temporary_name();
  if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) != 0) return errno;
  was_set_aside(std::move(folder), name, std::move(aside));
  return 0;
}

void UnpackJournal::was_set_aside(Folder folder, std::string name, std::string aside) {
  steps_.push_back(
      Step{Step::Kind::SetAside, std::move(folder), std::move(name), std::move(aside), 0});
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
  FolderCache folders(root);
  std::optional<ZevirodevError> first;
  const auto note = [&](ZevirodevError e) {
    if (!first) first = std::move(e);
  };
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
        if (::unlinkat(*dir, name, flags) != 0 && errno != ENOENT) note(last_io_error());
        break;
      }
      case Step::Kind::SetAside:
        if (::renameat(*dir, step->aside.c_str(), *dir, name) != 0) note(last_io_error());
        break;
      case Step::Kind::ModeChanged: {
        UniqueFd fd(::openat(*dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fchmod(fd.get(), step->mode) != 0) note(last_io_error());
        break;
      }
      case Step::Kind::TimesChanged:
        if (::utimensat(*dir, name, step->times, AT_SYMLINK_NOFOLLOW) != 0) note(last_io_error());
        break;
    }
  }
  steps_.clear();
  if (first) return fail(std::move(*first));
  return {};
}

void UnpackJournal::settle(const BeneathRoot& root) {
  std::vector<const Step*> aside;
  for (const Step& step : steps_) {
    if (step.kind == Step::Kind::SetAside) aside.push_back(&step);
  }
  // Each removal frees a file's blocks, which costs the file system more than the unpack's own
  // steps: many are shared among a few threads, each taking a run of them (a run mostly of one
  // folder, as the steps of a folder come together).
  constexpr std::size_t kPerThread = 1024;
  constexpr std::size_t kMaxThreads = 4;
  const std::size_t threads = std::clamp<std::size_t>(aside.size() / kPerThread, 1, kMaxThreads);
  const auto remove = [&](std::size_t from, std::size_t to) {
    FolderCache folders(root);
    for (std::size_t i = from; i < to; ++i) {
      if (auto dir = folders.open(aside[i]->folder)) ::unlinkat(*dir, aside[i]->aside.c_str(), 0);
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t run = (aside.size() + threads - 1) / threads;
  for (std::size_t t = 1; t < threads; ++t) {
    helpers.emplace_back(remove, t * run, std::min(aside.size(), (t + 1) * run));
  }
  remove(0, std::min(aside.size(), run));
  for (auto& helper : helpers) helper.join();
  steps_.clear();
}

}  // namespace zv
