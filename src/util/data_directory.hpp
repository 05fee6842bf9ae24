// The rules for the engine's data directory and the folders and files in it. The default place,
// `<workspace>/.ostrel`, can come with the workspace (a repository the user cloned can ship it),
// so it is taken only as a real folder, not a link, of the engine's own user that neither group
// nor others may write; a place the user names with --data-dir may be a link (the user chose
// it) and is held to the rest. Inside it nothing is reached through a link: the engine's files
// are opened without following one, and its folders are taken only when they are real folders.
// Every refusal is a Config error that says why and that --data-dir names another place.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.hpp"
#include "process/unique_fd.hpp"

namespace zv {

enum class DataDirOrigin {
  Default,  // the workspace's .ostrel: no link is followed at its name
  Named,    // --data-dir: a link at its name is the user's choice
};

// The data directory as it was checked at the start.
struct DataDirectory {
  UniqueFd fd;  // the folder checked (O_PATH), for opening what it holds
  // Its path with no link on the way, taken from the folder opened: SQLite, told not to follow
  // links, refuses a path with any link in it.
  std::filesystem::path real_path;

  // Refuses the entry `name` of the folder when it stands as a link (an absent one is fine).
  VoidResult refuse_link_at(std::string_view name) const;
};

// Makes `path` when it does not exist (mode 0700; missing folders on the way with the umask's
// mode), then opens it and checks it: a folder of the engine's effective user that group and
// others may not write, and, for the default place, not a link. A failure to make or open it is
// an Io error; a place that breaks a rule is refused with a Config error.
Result<DataDirectory> open_data_directory(const std::filesystem::path& path, DataDirOrigin origin);

// Makes the folder `folder` (one of the data directory: shadow/, archives/) when missing (mode
// 0777 less the umask, missing folders on the way likewise) and refuses it with a Config error
// when it stands there as a link or as anything but a folder.
VoidResult ensure_data_folder(const std::filesystem::path& folder);

}  // namespace zv
