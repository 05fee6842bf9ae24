#include "config.hpp"

#include <cstdlib>
#include <system_error>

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

// The data directory holds the full content of every version of every workspace file, private
// ones included: made here, it is its owner's alone. Folders on the way keep the umask's mode,
// and an existing data directory keeps its own.
Result<DataDirectory> Config::ensure_directories() const {
  DataDirectory dir = ZV_TRY(open_data_directory(
      data_dir, data_dir_named ? DataDirOrigin::Named : DataDirOrigin::Default));
  ZV_TRY(ensure_data_folder(dir.path_of(kShadowFolder)));
  ZV_TRY(ensure_data_folder(dir.path_of(kArchivesFolder)));
  return dir;
}

}  // namespace zv
