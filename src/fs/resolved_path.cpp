#include "fs/resolved_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include "util/open_files.hpp"

namespace zv {

namespace {

// The walk starts at "/" whatever the path: a relative one is made absolute first, as the kernel
// would take it from the working directory.
struct Start {
  BeneathRoot root;
  std::string text;  // the absolute path
  std::vector<std::string> components;
};

Result<Start> start(const std::filesystem::path& path, std::optional<DirIdentity> guarded) {
  if (has_nul_byte(path.native())) return fail(nul_path_error());
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(ZevirodevError::IoErrno(ec.value()));
  BeneathRoot::Guard guard;
  if (guarded) {
    guard = [dir = *guarded](const std::string&, int fd) {
      struct stat st;
      return ::fstat(fd, &st) == 0 && DirIdentity::of(st) == dir;
    };
  }
  BeneathRoot root = ZV_TRY(BeneathRoot::open("/", std::move(guard)));
  auto components = walk_components(absolute.native());
  return Start{std::move(root), std::move(absolute).native(), std::move(components)};
}

// A text whose last name is "." or "..", or that ends in "/", names a folder: its last name is
// never a file to create or an entry to unlink.
bool names_a_folder(const Start& s) {
  const std::string_view text = s.text;
  return s.components.empty() || text.ends_with('/') || text.ends_with("/.") ||
         text.ends_with("/..");
}

Result<Walked> walk_from_top(const BeneathRoot& root, const std::vector<std::string>& components,
                             bool make_folders) {
  BeneathDir top = ZV_TRY(root.top());
  return root.walk(std::move(top), components, make_folders);
}

// The errno that the same change made by path meets where the walk stopped short. While folders
// are being made, a missing name lies in a link's target (the path's own names are made), and
// mkdir of a path ending in that link answers EEXIST.
ZevirodevError stopped_short(const Walked& walked, bool made_folders) {
  if (walked.reach == Reach::Loop) return ZevirodevError::IoErrno(ELOOP);
  if (walked.reach == Reach::Missing) {
    return ZevirodevError::IoErrno(made_folders && walked.err == ENOENT ? EEXIST : walked.err);
  }
  return ZevirodevError::IoErrno(ENOENT);  // nothing lies above "/"
}

ResolvedPath landed(Walked&& walked, std::string name) {
  const bool guarded = walked.reach == Reach::Guarded || walked.at.guarded();
  return ResolvedPath{std::move(walked.at), std::move(name), guarded};
}

// The whole path as a folder (made when `make_folders`). `not_a_folder` is the errno when it ends
// on something else, unless that lies in the guarded folder.
Result<ResolvedPath> resolve_as_folder(const Start& s, bool make_folders, int not_a_folder) {
  Walked walked = ZV_TRY(walk_from_top(s.root, s.components, make_folders));
  if (walked.reach == Reach::Guarded || walked.at.guarded()) return landed(std::move(walked), "");
  if (walked.reach == Reach::Found) {
    if (!walked.last.empty()) return fail(ZevirodevError::IoErrno(not_a_folder));
    return landed(std::move(walked), "");
  }
  return fail(stopped_short(walked, make_folders));
}

// The folder that holds the path's last name, the folders on the way made when `make_folders`.
Result<Walked> walk_to_parent(const Start& s, bool make_folders) {
  const std::vector<std::string> parent(s.components.begin(), s.components.end() - 1);
  Walked walked = ZV_TRY(walk_from_top(s.root, parent, make_folders));
  if (walked.reach == Reach::Guarded) return walked;
  if (walked.reach != Reach::Found) return fail(stopped_short(walked, make_folders));
  // A file where the folder should be: mkdir of it answers EEXIST, unlink below it ENOTDIR.
  if (!walked.last.empty()) return fail(ZevirodevError::IoErrno(make_folders ? EEXIST : ENOTDIR));
  return walked;
}

// A walk that makes nothing and goes on past missing folders as a write would once it made them:
// each missing name is a folder still to come, and a ".." climbs back out of it to where the walk
// goes on for real. `made_up` tells that it ends in such folders, below `walked.at`.
struct DryWalked {
  Walked walked;
  bool made_up = false;
};

Result<DryWalked> dry_walk(const BeneathRoot& root, BeneathDir from,
                           const std::vector<std::string>& components) {
  Walked walked = ZV_TRY(root.walk(std::move(from), components, false));
  while (walked.reach == Reach::Missing) {
    std::size_t depth = 0;
    auto it = walked.rest.begin();
    for (; it != walked.rest.end(); ++it) {
      if (*it != "..") {
        ++depth;
        continue;
      }
      if (depth == 0) break;  // a walk stops at a name, never at ".."
      if (--depth == 0) {
        ++it;
        break;
      }
    }
    if (depth > 0) return DryWalked{std::move(walked), true};
    const std::vector<std::string> rest(it, walked.rest.end());
    walked = ZV_TRY(root.walk(std::move(walked.at), rest, false));
  }
  return DryWalked{std::move(walked), false};
}

bool is_guarded_folder(int folder, const std::string& name, const DirIdentity& guarded) {
  struct stat st;
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         DirIdentity::of(st) == guarded;
}

}  // namespace

Result<DirIdentity> ResolvedPath::entry_identity() const {
  struct stat st;
  const int rc = name.empty() ? ::fstat(folder.fd.get(), &st)
                              : ::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return fail(last_io_error());
  return DirIdentity::of(st);
}

Result<ResolvedPath> resolve_to_write(const std::filesystem::path& path,
                                      std::optional<DirIdentity> guarded) {
  const Start s = ZV_TRY(start(path, guarded));
  // The folders are made as for any write, then the folder itself cannot be written.
  if (names_a_folder(s)) return resolve_as_folder(s, true, EEXIST);

  Walked parent = ZV_TRY(walk_to_parent(s, true));
  if (parent.reach == Reach::Guarded) return landed(std::move(parent), "");
  // The last name on its own, so that a link there is followed through the walk too and only the
  // path's own folders are made.
  BeneathDir folder = std::move(parent.at);
  Walked walked = ZV_TRY(s.root.walk(std::move(folder), {s.components.back()}, false));
  switch (walked.reach) {
    case Reach::Found: {
      std::string name = std::move(walked.last);
      return landed(std::move(walked), std::move(name));
    }
    case Reach::Missing:
      // Only the file itself is missing: it is created in the folder reached.
      if (walked.rest.size() == 1 && walked.err == ENOENT) {
        std::string name = std::move(walked.rest.front());
        return landed(std::move(walked), std::move(name));
      }
      break;
    case Reach::Loop:
    case Reach::Outside:
    case Reach::Guarded:
      break;
  }
  return fail(stopped_short(walked, false));
}

Result<ResolvedPath> resolve_to_make_folders(const std::filesystem::path& path,
                                             std::optional<DirIdentity> guarded) {
  const Start s = ZV_TRY(start(path, guarded));
  return resolve_as_folder(s, true, EEXIST);
}

Result<ResolvedPath> resolve_to_remove(const std::filesystem::path& path,
                                       std::optional<DirIdentity> guarded) {
  const Start s = ZV_TRY(start(path, guarded));
  if (names_a_folder(s)) return resolve_as_folder(s, false, ENOTDIR);
  Walked parent = ZV_TRY(walk_to_parent(s, false));
  return landed(std::move(parent), s.components.back());
}

LookedUp look_up(const std::filesystem::path& path, std::optional<DirIdentity> guarded,
                 bool follow_last) {
  auto s = start(path, guarded);
  if (!s) return {};
  auto top = s->root.top();
  if (!top) return {};
  LookedUp out;
  if (names_a_folder(*s)) {
    auto walked = dry_walk(s->root, std::move(*top), s->components);
    if (!walked) return out;
    out.guarded = walked->walked.at.guarded();
    if (!walked->made_up && walked->walked.reach == Reach::Found && walked->walked.last.empty()) {
      out.at = landed(std::move(walked->walked), "");
    }
    return out;
  }

  const std::vector<std::string> parent(s->components.begin(), s->components.end() - 1);
  auto walked = dry_walk(s->root, std::move(*top), parent);
  if (!walked) return out;
  Walked& reached = walked->walked;
  out.guarded = reached.at.guarded();
  if (walked->made_up || reached.reach != Reach::Found || !reached.last.empty()) return out;
  const std::string& name = s->components.back();
  if (guarded && !out.guarded) {
    if (!follow_last) {
      out.guarded = is_guarded_folder(reached.at.fd.get(), name, *guarded);
    } else if (auto from = s->root.copy(reached.at)) {
      // The last name followed as a write follows it, to the folder its target lands in.
      auto last = dry_walk(s->root, std::move(*from), {name});
      out.guarded = last && last->walked.at.guarded();
    }
  }
  out.at = landed(std::move(reached), name);
  return out;
}

int LookPath::dir_fd() const { return folder ? folder.get() : AT_FDCWD; }

Result<LookPath> look_path(const std::filesystem::path& path) {
  if (has_nul_byte(path.native())) return fail(nul_path_error());
  if (path.native().size() < PATH_MAX) return LookPath{UniqueFd(), path.native()};

  std::error_code ec;
  const std::string text = std::filesystem::absolute(path, ec).native();
  if (ec) return fail(ZevirodevError::IoErrno(ec.value()));
  // Cut at the first "/" that leaves a rest the kernel takes in one call.
  const std::size_t cut = text.find('/', text.size() - PATH_MAX);
  if (cut == std::string::npos) return fail(ZevirodevError::IoErrno(ENAMETOOLONG));
  // The rest starts at a name: a "/" left at its head would send the kernel back to "/".
  const std::size_t name = text.find_first_not_of('/', cut);
  std::string rest = name == std::string::npos ? "." : text.substr(name);
  BeneathRoot root = ZV_TRY(BeneathRoot::open("/", nullptr));
  Walked walked = ZV_TRY(walk_from_top(root, walk_components(text.substr(0, cut)), false));
  if (walked.reach == Reach::Loop) return fail(ZevirodevError::IoErrno(ELOOP));
  if (walked.reach != Reach::Found) {
    return fail(ZevirodevError::IoErrno(walked.err != 0 ? walked.err : ENOENT));
  }
  if (!walked.last.empty()) return fail(ZevirodevError::IoErrno(ENOTDIR));
  return LookPath{std::move(walked.at.fd), std::move(rest)};
}

}  // namespace zv
