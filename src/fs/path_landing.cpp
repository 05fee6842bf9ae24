#include "fs/path_landing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "shadow_git/beneath_walk.hpp"
#include "util/open_files.hpp"

namespace zv {

namespace {

constexpr int kMaxLinks = 40;

bool is_the_dir(const struct stat& st, const DirIdentity* dir) {
  return dir != nullptr && S_ISDIR(st.st_mode) && DirIdentity::of(st) == *dir;
}

// One component of the path resolved so far.
struct Level {
  std::size_t start;  // where its "/name" begins in the resolved text
  bool inside;        // it is the directory or lies below it
};

// The one resolution by name behind both questions: whether `path` lands on `dir` or below it
// (when `dir` is given), and which entries on disk it passes (into `passed`, when given).
bool resolve_by_name(const std::filesystem::path& path, const DirIdentity* dir, bool follow_last,
                     std::vector<DirIdentity>* passed) {
  if (has_nul_byte(path.native())) return false;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return false;

  struct stat st;
  if (::lstat("/", &st) != 0) return false;
  const bool root_inside = is_the_dir(st, dir);
  if (passed != nullptr) passed->push_back(DirIdentity::of(st));
  std::string real;  // the resolved path ("" for the root); each step appends or cuts one name
  std::vector<Level> levels;
  std::size_t missing = 0;  // how many of the last levels are not on disk
  int links = 0;
  const std::vector<std::string> given = walk_components(absolute.native());
  std::deque<std::string> pending(given.begin(), given.end());
  const auto inside = [&] { return levels.empty() ? root_inside : levels.back().inside; };

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      // Every level on disk is a real folder, so its parent is the level before it; a level
      // still to be made is climbed out of as the kernel will once it exists.
      if (!levels.empty()) {
        real.resize(levels.back().start);
        levels.pop_back();
        if (missing > 0) --missing;
      }
      continue;
    }
    const Level level{real.size(), inside()};
    real += '/';
    real += name;
    if (missing > 0 || ::lstat(real.c_str(), &st) != 0) {
      levels.push_back(level);
      ++missing;
      continue;
    }
    if (passed != nullptr) passed->push_back(DirIdentity::of(st));
    if (S_ISLNK(st.st_mode) && (follow_last || !pending.empty())) {
      const auto target = read_link(AT_FDCWD, real);
      real.resize(level.start);
      if (++links > kMaxLinks || !target || !*target) return false;
      const std::string& text = **target;
      if (text.starts_with('/')) {
        real.clear();
        levels.clear();
      }
      const std::vector<std::string> parts = walk_components(text);
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    levels.push_back(Level{level.start, level.inside || is_the_dir(st, dir)});
  }
  return inside();
}

}  // namespace

bool lands_in_dir(const std::filesystem::path& path, const DirIdentity& dir, bool follow_last) {
  return resolve_by_name(path, &dir, follow_last, nullptr);
}

std::vector<DirIdentity> entries_on_path(const std::filesystem::path& path) {
  std::vector<DirIdentity> passed;
  resolve_by_name(path, nullptr, true, &passed);
  return passed;
}

}  // namespace zv
