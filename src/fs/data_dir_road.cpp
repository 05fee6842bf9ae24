/*
 * Walks a path one name at a time with `lstat`, noting the identity of each entry before deciding
 * how to go on. Names still to be resolved wait in a queue, and a link's target is put at its
 * front, so links nested in links need no recursion.
 */
#include "fs/data_dir_road.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "shadow_git/beneath_walk.hpp"
#include "util/open_files.hpp"

namespace zv {

namespace {

constexpr int kMaxLinks = 40;

}  // namespace

std::vector<DirIdentity> entries_on_path(const std::filesystem::path& path) {
  std::vector<DirIdentity> passed;
  if (has_nul_byte(path.native())) return passed;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return passed;

  struct stat st;
  if (::lstat("/", &st) != 0) return passed;
  passed.push_back(DirIdentity::of(st));
  std::string real;                 // the resolved path ("" for the root)
  // With `real` = "/srv/data" this holds 0 and 4; cutting `real` at the last value climbs to
  // "/srv".
  std::vector<std::size_t> starts;  // where each level's "/name" begins in `real`
  int links = 0;
  const std::vector<std::string> given = walk_components(absolute.native());
  std::deque<std::string> pending(given.begin(), given.end());

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      // Every level is a real folder, so its parent is the level before it.
      if (!starts.empty()) {
        real.resize(starts.back());
        starts.pop_back();
      }
      continue;
    }
    const std::size_t start = real.size();
    real += '/';
    real += name;
    // A missing or unreachable name ends the walk, but the entries already passed are still
    // returned.
    if (::lstat(real.c_str(), &st) != 0) break;
    passed.push_back(DirIdentity::of(st));
    if (S_ISLNK(st.st_mode)) {
      const auto target = read_link(AT_FDCWD, real);
      // The link's own name is cut off again, because a relative target starts from the folder
      // holding the link.
      real.resize(start);
      // The link is already noted by now, so the 41st one is listed but not followed.
      if (++links > kMaxLinks || !target || !*target) break;
      const std::string& text = **target;
      if (text.starts_with('/')) {
        real.clear();
        starts.clear();
      }
      const std::vector<std::string> parts = walk_components(text);
      // The target goes before the names left over. For "/a/b/c" with b -> "../d", the queue
      // becomes "..", "d", "c" and the walk ends at "/d/c".
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    starts.push_back(start);
  }
  return passed;
}

}  // namespace zv
