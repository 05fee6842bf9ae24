// The rules for the engine's data directory and the folders and files in it. The default place,
// `<workspace>/.ostrel`, can come with the workspace (a repository the user cloned can ship it),
// so it is taken only as a real folder, not a link, of the engine's own user that neither group
// nor others may write; a place the user names with --data-dir may be a link (the user chose
// it) and is held to the rest. Every folder above it, up to "/", must be one that no user but
// root and the engine's own can rename entries in (owned by one of them, and written by no one
// else unless its sticky bit is set, as /tmp's is): the engine reaches its data by the real path
// checked at the start, and only so does that path lead to the folder checked until the stop.
// Inside it nothing is reached through a link: the engine's files are opened without following
// one, and its folders are taken only when they are real folders; the files it reads back must
// be its own (see foreign_file_reason). Every refusal is a Config error that says why and that
// --data-dir names another place.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "process/unique_fd.hpp"

namespace zv {

// The entries of the data directory, by name.
inline constexpr std::string_view kDatabaseFile = "zevirodev.db";
inline constexpr std::string_view kShadowFolder = "shadow";
inline constexpr std::string_view kArchivesFolder = "archives";
inline constexpr std::string_view kStatCacheFile = "stat-cache";
inline constexpr std::string_view kEngineLockFile = "engine.lock";
inline constexpr std::string_view kImportJournalFile = "import.journal";

enum class DataDirOrigin {
  Default,  // the workspace's .ostrel: no link is followed at its name
  Named,    // --data-dir: a link at its name is the user's choice
};

// The data directory as it was checked at the start.
struct DataDirectory {
  UniqueFd fd;  // the folder checked (O_PATH), for opening what it holds
  // Its path with no link on the way, taken from the folder opened: every use after the check
  // goes by it (never again through a link the user named), and SQLite, told not to follow
  // links, refuses a path with any link in it.
  std::filesystem::path real_path;
  DataDirOrigin origin = DataDirOrigin::Default;

  // The entry `name` of the folder, by its real path.
  std::filesystem::path path_of(std::string_view name) const { return real_path / name; }

  // Refuses the entry `name` of the folder when it stands as a link (an absent one is fine).
  VoidResult refuse_link_at(std::string_view name) const;
  // Refuses the entry `name` of the folder when it is not a file of the engine's own (see
  // foreign_file_reason; an absent one is fine).
  VoidResult refuse_foreign_file_at(std::string_view name) const;
};

// Why a file of the data directory that the engine reads back is not to be taken as its own,
// none when it is: a regular file of the engine's effective user, that neither group nor others
// may write, with one name (a second name lets whatever writes there reach the file, and the
// engine's writes reach whatever else the file is).
std::optional<std::string> foreign_file_reason(const struct stat& st);

// Makes `path` when it does not exist (mode 0700; missing folders on the way with the umask's
// mode), once the folders it would lie in are checked, then opens it and checks it and every
// folder above it (see above). A failure to make or open it is an Io error; a place that breaks a
// rule is refused with a Config error.
Result<DataDirectory> open_data_directory(const std::filesystem::path& path, DataDirOrigin origin);

// Makes the folder `folder` (one of the data directory: shadow/, archives/) when missing (mode
// 0777 less the umask, missing folders on the way likewise) and refuses it with a Config error
// when it stands there as a link or as anything but a folder.
VoidResult ensure_data_folder(const std::filesystem::path& folder);

}  // namespace zv
