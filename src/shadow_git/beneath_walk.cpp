#include "shadow_git/beneath_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

namespace zv {
namespace {

// O_PATH: a folder that may be searched but not listed is walked through, as the kernel would.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxLinks = 40;

struct Pending {
  std::string name;
  bool own;  // a component of the walked path itself, not of a link target
};

// Component-wise: "/t/w/x" and "/t/w" lie inside "/t/w", "/t/w2/x" does not.
bool is_within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

Result<DirIdentity> identity_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(last_io_error());
  return DirIdentity::of(st);
}

// The folder's own "..", when that is the folder `parent`; none otherwise.
UniqueFd parent_if(int fd, const DirIdentity& parent) {
  UniqueFd up(::openat(fd, "..", kDirFlags));
  if (!up) return up;
  const auto id = identity_of(up.get());
  if (!id || *id != parent) up.reset();
  return up;
}

}  // namespace

Result<std::optional<std::string>> read_link(int dir, const std::string& name) {
  std::array<char, 4096> buffer;
  const ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
  if (n < 0) {
    if (errno == EINVAL) return std::optional<std::string>();
    return fail(last_io_error());
  }
  if (static_cast<std::size_t>(n) == buffer.size()) {
    return fail(ZevirodevError::IoErrno(ENAMETOOLONG));
  }
  return std::optional<std::string>(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

std::vector<std::string> walk_components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view part = text.substr(start, slash - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = slash + 1;
  }
  return out;
}

std::vector<std::string> BeneathDir::names() const {
  std::vector<std::string> out;
  out.reserve(levels.size());
  for (const auto& level : levels) out.push_back(level.name);
  return out;
}

Result<BeneathRoot> BeneathRoot::open(std::string path, Guard guard) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(last_io_error());
  const DirIdentity id = ZV_TRY(identity_of(fd.get()));
  return BeneathRoot(std::move(path), std::move(fd), id, std::move(guard));
}

Result<BeneathDir> BeneathRoot::top() const {
  BeneathDir dir;
  dir.fd = duplicate(fd_.get());
  if (!dir.fd) return fail(last_io_error());
  return dir;
}

Result<BeneathDir> BeneathRoot::copy(const BeneathDir& dir) const {
  BeneathDir out;
  out.fd = duplicate(dir.fd.get());
  if (!out.fd) return fail(last_io_error());
  out.levels = dir.levels;
  return out;
}

VoidResult BeneathRoot::enter(BeneathDir& dir, const std::string& name, UniqueFd child) const {
  const DirIdentity id = ZV_TRY(identity_of(child.get()));
  const bool guarded = dir.guarded() || (guard_ && guard_(name, child.get()));
  dir.fd = std::move(child);
  dir.levels.push_back(BeneathDir::Level{name, guarded, id});
  return {};
}

// A climb takes the folder's own "..", one open however deep the walk is, when that is the
// folder the walk came from, which it always is unless something moved the folders meanwhile or
// the folder cannot be searched; then the parent is opened again from the root by its real
// names. Either way ".." means the folder the names lead to, and two descriptors are held.
VoidResult BeneathRoot::leave(BeneathDir& dir) const {
  dir.levels.pop_back();
  if (UniqueFd up = parent_if(dir.fd.get(), dir.levels.empty() ? id_ : dir.levels.back().id)) {
    dir.fd = std::move(up);
    return {};
  }
  UniqueFd fd = duplicate(fd_.get());
  if (!fd) return fail(last_io_error());
  for (const auto& level : dir.levels) {
    fd.reset(::openat(fd.get(), level.name.c_str(), kDirFlags));
    if (!fd) return fail(last_io_error());
  }
  dir.fd = std::move(fd);
  return {};
}

Result<BeneathDir> BeneathRoot::reopen(const std::vector<std::string>& names) const {
  BeneathDir dir = ZV_TRY(top());
  for (const auto& name : names) {
    UniqueFd child(::openat(dir.fd.get(), name.c_str(), kDirFlags));
    if (!child) return fail(last_io_error());
    ZV_TRY(enter(dir, name, std::move(child)));
  }
  return dir;
}

Result<Walked> BeneathRoot::walk(BeneathDir from, const std::vector<std::string>& components,
                                 bool create, const Made& made, const Making& making) const {
  Walked out;
  out.at = std::move(from);
  std::deque<Pending> pending;
  for (const auto& c : components) pending.push_back(Pending{c, true});
  int links = 0;
  auto stop = [&](Reach reach, int err = 0) -> Result<Walked> {
    out.reach = reach;
    out.err = err;
    for (auto& p : pending) out.rest.push_back(std::move(p.name));
    return std::move(out);
  };

  while (!pending.empty()) {
    Pending next = std::move(pending.front());
    pending.pop_front();
    if (next.name.empty() || next.name == ".") continue;
    if (next.name == "..") {
      if (out.at.levels.empty()) {
        if (path_ == "/") continue;  // above "/" is "/" itself
        return stop(Reach::Outside);
      }
      ZV_TRY(leave(out.at));
      continue;
    }
    UniqueFd child(::openat(out.at.fd.get(), next.name.c_str(), kDirFlags));
    if (!child && errno == ENOENT && create && next.own) {
      if (out.at.guarded()) {
        pending.push_front(std::move(next));
        return stop(Reach::Guarded);
      }
      if (making) ZV_TRY(making(out.at, next.name));
      if (::mkdirat(out.at.fd.get(), next.name.c_str(), 0777) == 0) {
        if (made) made(out.at, next.name);
      } else if (errno != EEXIST) {
        return fail(last_io_error());
      }
      child.reset(::openat(out.at.fd.get(), next.name.c_str(), kDirFlags));
    }
    if (child) {
      ZV_TRY(enter(out.at, next.name, std::move(child)));
      continue;
    }
    const int err = errno;
    if (err == ENOENT) {
      pending.push_front(std::move(next));
      return stop(Reach::Missing, ENOENT);
    }
    if (err != ELOOP && err != ENOTDIR) return fail(ZevirodevError::IoErrno(err));

    // A link, or something that is not a folder.
    auto target = ZV_TRY(read_link(out.at.fd.get(), next.name));
    if (!target) {
      if (pending.empty()) {
        out.last = std::move(next.name);
        return out;
      }
      pending.push_front(std::move(next));
      return stop(Reach::Missing, ENOTDIR);
    }
    if (++links > kMaxLinks) return stop(Reach::Loop, ELOOP);
    std::string_view text = *target;
    if (text.empty()) {  // names nothing, as the kernel reads it
      pending.push_front(std::move(next));
      return stop(Reach::Missing, ENOENT);
    }
    if (text.front() == '/') {
      if (!is_within(text, path_)) return stop(Reach::Outside);
      text.remove_prefix(path_ == "/" ? 0 : path_.size());
      out.at = ZV_TRY(top());
    }
    auto parts = walk_components(text);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      pending.push_front(Pending{std::move(*it), false});
    }
  }
  return out;
}

}  // namespace zv
