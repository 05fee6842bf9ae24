#include "shadow_git/snapshot_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/snapshot_diff.hpp"
#include "shadow_git/tree_builder.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

std::vector<std::string> split_tree_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = path.find('/', pos);
    parts.push_back(path.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return parts;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class WriteOutcome { Written, SkippedDataDir };

// Writes one tree file below the workspace root, directory by directory without following links,
// so a tree from elsewhere can never write through a link out of the workspace. An existing file
// is truncated in place (its mode stays); a new one is created 0666 less the umask.
Result<WriteOutcome> write_below(const std::filesystem::path& root,
                                 const std::vector<std::string>& parts, std::string_view bytes,
                                 const std::optional<DirIdentity>& data_dir) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return fail(ZevirodevError::IoErrno(ec.value()));
    dir = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (dir.get() < 0) return fail(last_io_error());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    int fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) return fail(last_io_error());
      fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return fail(last_io_error());
    dir = Fd(fd);
    struct stat st;
    if (data_dir && ::fstat(dir.get(), &st) == 0 &&
        *data_dir == DirIdentity{st.st_dev, st.st_ino}) {
      return WriteOutcome::SkippedDataDir;
    }
  }
  Fd file(::openat(dir.get(), parts.back().c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) return fail(last_io_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return WriteOutcome::Written;
}

}  // namespace

SnapshotManager::SnapshotManager(ShadowRepository repo, std::filesystem::path workspace,
                                 std::filesystem::path data_dir)
    : repo_(std::move(repo)),
      workspace_(std::move(workspace)),
      ignore_patterns_{".git", ".ostrel", "node_modules", "target", ".DS_Store"},
      data_dir_(dir_identity(data_dir)) {}

bool SnapshotManager::is_ignored_name(std::string_view name) const {
  return std::find(ignore_patterns_.begin(), ignore_patterns_.end(), name) !=
         ignore_patterns_.end();
}

bool SnapshotManager::should_ignore(const std::filesystem::path& path) const {
  // The workspace prefix is removed lexically: the workspace's own location (even below a
  // directory named like an ignored one) never counts.
  const auto base = path_components(workspace_.native());
  const auto parts = path_components(path.native());
  std::size_t start = 0;
  if (parts.size() >= base.size() && std::equal(base.begin(), base.end(), parts.begin())) {
    start = base.size();
  }
  for (std::size_t i = start; i < parts.size(); ++i) {
    if (is_valid_utf8(parts[i]) && is_ignored_name(parts[i])) return true;
  }
  return false;
}

WalkRules SnapshotManager::walk_rules() const {
  return WalkRules{[this](std::string_view name) { return is_ignored_name(name); }, data_dir_};
}

Result<std::string> SnapshotManager::create_snapshot() const {
  return repo_.with_repo_mut([&](git_repository* repo) -> Result<std::string> {
    NestedTreeBuilder builder(repo);
    std::optional<ZevirodevError> error;
    walk_workspace(
        workspace_, walk_rules(), [&](const std::string& rel, int dirfd, const char* name) {
          if (error) return;
          auto bytes = read_regular_file(dirfd, name);
          if (!bytes) return;  // unreadable files are left out of the snapshot
          if (auto inserted = builder.insert_file(std::string_view(rel), *bytes); !inserted) {
            error = inserted.error();
          }
        });
    if (error) return fail(*error);
    return builder.write();
  });
}

VoidResult SnapshotManager::restore_snapshot(std::string_view tree_id) const {
  const git_oid oid = ZV_TRY(git::parse_tree_id(tree_id));
  const std::vector<std::string> tree_paths =
      ZV_TRY(repo_.with_repo([&](git_repository* repo) { return list_tree_files(repo, oid); }));

  // Trees can come from other environments; a path that could step out of the workspace is
  // refused before anything is touched.
  for (const auto& path : tree_paths) {
    for (const auto& part : split_tree_path(path)) {
      if (part.empty() || part == "." || part == "..") {
        return fail(ZevirodevError::InvalidOperation("Invalid path in tree: " + path));
      }
    }
  }
  const std::set<std::string> wanted(tree_paths.begin(), tree_paths.end());

  std::vector<std::string> present;
  walk_workspace(workspace_, walk_rules(), [&](const std::string& rel, int, const char*) {
    std::string p = rel;
    std::replace(p.begin(), p.end(), '\\', '/');
    present.push_back(std::move(p));
  });
  for (const auto& rel : present) {
    if (wanted.contains(rel)) continue;
    const std::filesystem::path full = workspace_ / rel;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) continue;
    if (::unlink(full.c_str()) != 0) return fail(last_io_error());
  }

  return repo_.with_repo([&](git_repository* repo) -> VoidResult {
    git::TreePtr tree = ZV_TRY(lookup_tree(repo, oid));
    for (const auto& path : wanted) {
      const auto parts = split_tree_path(path);
      // A planted .git/ could configure commands that the engine's own git runs would execute.
      if (std::find(parts.begin(), parts.end(), ".git") != parts.end()) continue;
      const git_oid id = ZV_TRY(entry_id_at(tree.get(), path));
      git_blob* raw_blob = nullptr;
      if (int rc = git_blob_lookup(&raw_blob, repo, &id); rc < 0) {
        return fail(git::last_error(rc));
      }
      git::BlobPtr blob(raw_blob);
      std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                             static_cast<std::size_t>(git_blob_rawsize(blob.get())));
      ZV_TRY(write_below(workspace_, parts, bytes, data_dir_));
    }
    return {};
  });
}

Result<std::string> SnapshotManager::get_file_at_snapshot(std::string_view tree_id,
                                                          std::string_view file_path) const {
  const git_oid oid = ZV_TRY(git::parse_tree_id(tree_id));
  return repo_.with_repo([&](git_repository* repo) -> Result<std::string> {
    git::TreePtr tree = ZV_TRY(lookup_tree(repo, oid));
    const std::string path(file_path);
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree.get(), path.c_str()) < 0) {
      return fail(ZevirodevError::FileNotFound(path));
    }
    git::TreeEntryPtr entry(raw_entry);
    return read_blob(repo, *git_tree_entry_id(entry.get()));
  });
}

Result<std::vector<std::pair<std::string, bool>>> SnapshotManager::list_directory_at_snapshot(
    std::string_view tree_id, std::string_view dir_path) const {
  const git_oid oid = ZV_TRY(git::parse_tree_id(tree_id));
  using Listing = std::vector<std::pair<std::string, bool>>;
  return repo_.with_repo([&](git_repository* repo) -> Result<Listing> {
    git::TreePtr root = ZV_TRY(lookup_tree(repo, oid));
    git::TreePtr sub;
    const git_tree* dir = root.get();
    if (!dir_path.empty() && dir_path != ".") {
      const std::string path(dir_path);
      git_tree_entry* raw_entry = nullptr;
      if (git_tree_entry_bypath(&raw_entry, root.get(), path.c_str()) < 0) {
        return fail(ZevirodevError::FileNotFound(path));
      }
      git::TreeEntryPtr entry(raw_entry);
      if (git_tree_entry_type(entry.get()) != GIT_OBJECT_TREE) {
        return fail(ZevirodevError::FileNotFound(path + " is not a directory"));
      }
      sub = ZV_TRY(lookup_tree(repo, *git_tree_entry_id(entry.get())));
      dir = sub.get();
    }
    Listing out;
    const std::size_t count = git_tree_entrycount(dir);
    for (std::size_t i = 0; i < count; ++i) {
      const git_tree_entry* e = git_tree_entry_byindex(dir, i);
      std::string name = git_tree_entry_name(e);
      if (!is_valid_utf8(name)) name.clear();
      out.emplace_back(std::move(name), git_tree_entry_type(e) == GIT_OBJECT_TREE);
    }
    return out;
  });
}

}  // namespace zv
