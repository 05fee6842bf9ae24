#include "fs/resolved_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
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

}  // namespace zv
