#include "shadow_git/unpack_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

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
    if (!dir_ || folder.get() != names_.get()) {
      dir_.reset();
      names_ = folder;
      dir_ = ZV_TRY(root_.reopen(*folder));
    }
    return dir_->fd.get();
  }

 private:
  const BeneathRoot& root_;
  UnpackJournal::Folder names_;
  std::optional<BeneathDir> dir_;
};

}  // namespace

void UnpackJournal::made(Folder folder, std::string name, bool is_folder) {
  steps_.push_back(Step{is_folder ? Step::Kind::MadeFolder : Step::Kind::Made,
                        std::move(folder),
                        std::move(name),
                        {},
                        0});
}

int UnpackJournal::set_aside(int dir, Folder folder, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // The hidden form of every file the engine writes aside, which snapshots skip.
  std::string aside = new_replacement_temporary_name();
  if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) != 0) return errno;
  steps_.push_back(Step{Step::Kind::SetAside, std::move(folder), name, std::move(aside), 0});
  return 0;
}

void UnpackJournal::mode_changed(Folder folder, std::string name, mode_t mode) {
  steps_.push_back(Step{Step::Kind::ModeChanged, std::move(folder), std::move(name), {}, mode});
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
    }
  }
  steps_.clear();
  if (first) return fail(std::move(*first));
  return {};
}

void UnpackJournal::settle(const BeneathRoot& root) {
  FolderCache folders(root);
  for (const Step& step : steps_) {
    if (step.kind != Step::Kind::SetAside) continue;
    if (auto dir = folders.open(step.folder)) ::unlinkat(*dir, step.aside.c_str(), 0);
  }
  steps_.clear();
}

}  // namespace zv
