// Paths resolved below a folder held open, one component at a time and the way the kernel would
// resolve them (a link's ".." climbs from where the link really leads), except that nothing
// above that folder is ever reached: "..", relative and absolute link targets are followed only
// while they stay below it, at most 40 links per walk. With "/" as that folder, ".." at the top
// stays there, as in the kernel. Each folder is opened from the one above it with O_NOFOLLOW, so
// the folder that was checked is the folder that is used, and a walk holds two descriptors
// however deep the path is. Each component, ".." included, costs a fixed number of system calls,
// so a walk takes time linear in the components it resolves.
#pragma once

#include <sys/stat.h>

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "process/unique_fd.hpp"
#include "shadow_git/workspace_walk.hpp"

namespace zv {

// A folder at or below the root, open, with the real names that lead to it from the root.
struct BeneathDir {
  struct Level {
    std::string name;
    bool guarded;    // this folder or one above it is guarded
    DirIdentity id;  // this folder, so that a climb back into it can be told apart
  };
  UniqueFd fd;
  std::vector<Level> levels;

  bool guarded() const { return !levels.empty() && levels.back().guarded; }
  std::vector<std::string> names() const;
};

// How a walk ended.
enum class Reach {
  Found,    // every component was resolved
  Missing,  // a component does not exist or is not a folder; `rest` starts with it
  Outside,  // a component or link leads above the root
  Loop,     // more than 40 links
  Guarded,  // a folder to be created lies in a guarded folder
};

struct Walked {
  Reach reach = Reach::Found;
  BeneathDir at;  // the deepest folder reached
  // Found: the last component when it is not a folder (empty when the walk ends in `at`).
  std::string last;
  // Missing: the components not yet resolved (of the path, or of a link target being followed),
  // and ENOENT or ENOTDIR for the first of them.
  std::deque<std::string> rest;
  int err = 0;
};

class BeneathRoot {
 public:
  // Tells whether folder `name`, open as `fd`, is guarded (the caller's protected folders).
  using Guard = std::function<bool(const std::string& name, int fd)>;

  // `path` names the root; absolute link targets below it are followed.
  static Result<BeneathRoot> open(std::string path, Guard guard);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // The root itself as a place to walk from.
  Result<BeneathDir> top() const;
  Result<BeneathDir> copy(const BeneathDir& dir) const;

  // Told of each folder a walk makes: its name in `folder`, made just now.
  using Made = std::function<void(const BeneathDir& folder, const std::string& name)>;
  // Told of each folder a walk is about to make; a failure stops the walk before it is made.
  using Making = std::function<VoidResult(const BeneathDir& folder, const std::string& name)>;

  // Resolves the '/'-separated `path` from `from`. With `create`, the path's own missing
  // components become folders (0777 before the umask) unless they lie in a guarded folder;
  // components of link targets are never created. The last component is followed too when
  // it is a link.
  Result<Walked> walk(BeneathDir from, const std::vector<std::string>& components, bool create,
                      const Made& made = {}, const Making& making = {}) const;
  // Opens a folder by the real names a walk reported, following no link.
  Result<BeneathDir> reopen(const std::vector<std::string>& names) const;

 private:
  BeneathRoot(std::string path, UniqueFd fd, DirIdentity id, Guard guard)
      : path_(std::move(path)), fd_(std::move(fd)), id_(id), guard_(std::move(guard)) {}
  VoidResult enter(BeneathDir& dir, const std::string& name, UniqueFd child) const;
  VoidResult leave(BeneathDir& dir) const;

  std::string path_;
  UniqueFd fd_;
  DirIdentity id_;
  Guard guard_;
};

// The target text of the link `name` in the folder `dir` (AT_FDCWD: a path); none when it is not
// a link, an Io error when it cannot be read or is 4,096 bytes or longer.
Result<std::optional<std::string>> read_link(int dir, const std::string& name);

// The '/'-separated components of `text`, empty ones and "." dropped, ".." kept.
std::vector<std::string> walk_components(std::string_view text);

}  // namespace zv
