#include "config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <system_error>

#include "util/directories.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace zv {

namespace {

std::filesystem::path current_dir_or_dot() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return ".";
  return cwd;
}

std::string shell_from_environment() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || !is_valid_utf8(shell)) return "/bin/bash";
  return shell;
}

// The data directory holds the full content of every version of every workspace file, private
// ones included: made here, it is its owner's alone. Folders on the way keep the umask's mode,
// and an existing data directory is left as it is.
VoidResult create_private_dir(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_filename() ? path : path.parent_path();
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT || !dir.has_parent_path()) return fail(last_io_error());
  ZV_TRY(make_directories(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_io_error());
  return {};
}

}  // namespace

namespace config {
std::string default_environment_id() {
  const std::string uuid = new_uuid_v4();
  return "env-" + uuid.substr(0, uuid.find('-'));
}
}  // namespace config

Config Config::defaults() {
  Config config;
  config.workspace = current_dir_or_dot();
  config.data_dir = config.workspace / ".ostrel";
  config.shell = shell_from_environment();
  config.log_level = "info";
  config.environment_id = config::default_environment_id();
  return config;
}

Config Config::with_workspace(std::filesystem::path workspace) {
  Config config = defaults();
  config.workspace = std::move(workspace);
  config.data_dir = config.workspace / ".ostrel";
  return config;
}

VoidResult Config::ensure_directories() const {
  ZV_TRY(create_private_dir(data_dir));
  ZV_TRY(make_directories(shadow_path()));
  ZV_TRY(make_directories(archives_path()));
  return {};
}

}  // namespace zv
