#include "shadow_git/shadow_repository.hpp"

#include <sys/stat.h>

#include <system_error>

#include "shadow_git/object_writer.hpp"
#include "shadow_git/stat_cache.hpp"

namespace zv {

Result<ShadowRepository> ShadowRepository::init(const std::filesystem::path& path) {
  git::ensure_initialised();
  std::error_code ec;
  std::filesystem::create_directories(path, ec);  // mode 0777 less the umask
  if (ec) return fail(ZevirodevError::IoErrno(ec.value()));

  git_repository* raw = nullptr;
  struct stat st;
  const std::filesystem::path head = path / "HEAD";
  if (::stat(head.c_str(), &st) != 0) {
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.flags = GIT_REPOSITORY_INIT_BARE;
    if (int rc = git_repository_init_ext(&raw, path.c_str(), &opts); rc < 0) {
      return fail(git::last_error(rc));
    }
  } else if (int rc = git_repository_open_bare(&raw, path.c_str()); rc < 0) {
    return fail(git::last_error(rc));
  }
  git::RepositoryPtr repo(raw);

  GitRefOps ref_ops = ZV_TRY(GitRefOps::create(path));
  auto shared = std::make_shared<Locked>();
  shared->repo = std::move(repo);
  return ShadowRepository(path, std::move(ref_ops), std::move(shared));
}

Result<std::vector<std::pair<std::string, std::string>>> ShadowRepository::import_bundle(
    const std::string& bundle_path) const {
  auto imported = ref_ops_.import_bundle(bundle_path);
  // Also after a failure: the pack may be in place even when a reference was not made. Where
  // the pack folder cannot be read now, the only cost is that objects of the bundle a later
  // snapshot meets are written loose once more (every read still looks for new packs).
  (void)with_repo_mut([](git_repository* repo) { return git::take_in_new_packs(repo); });
  return imported;
}

std::shared_ptr<StatCache> ShadowRepository::stat_cache(
    const std::filesystem::path& workspace) const {
  std::lock_guard lock(shared_->caches_mutex);
  auto& cache = shared_->caches[workspace];
  if (!cache) cache = std::make_shared<StatCache>();
  return cache;
}

}  // namespace zv
