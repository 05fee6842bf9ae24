// The "theirs" side of a merge: the base tree with a portable change set applied, written into
// the repository. It is defined by the rebuild (every file of the base read, the change set
// applied to that list, the whole tree built again); the update gives the same tree id by
// writing only the folders on changed paths, and declines the bases and change sets where the
// rebuild would alter what it does not touch.
#pragma once

#include <optional>
#include <string>

#include "error.hpp"
#include "shadow_git/portable_change_set.hpp"
#include "shadow_git/shadow_repository.hpp"

namespace zv {

// "theirs" by the rebuild: reads every file of `base` (shared lock), applies the change set
// (every write in order, then every deletion), and writes the list through the nested tree
// builder (exclusive lock): every file mode 100644, empty folders gone.
Result<std::string> rebuild_theirs_tree(const ShadowRepository& repo, const git_oid& base,
                                        const PortableChangeset& changes);

// "theirs" by updating the base in place (one exclusive lock): reads only the base's tree
// objects and writes only the blobs of the change set and the folders on its paths. None when
// the rebuild would give something else than the base with the change applied: a base entry
// that is not a plain file or a folder, a name the writer does not take as it stands, an empty
// folder or a tree object not written the canonical way, a path of the change set that is not
// plain names joined by "/", or a base the walk cannot read (the rebuild reports its error).
Result<std::optional<std::string>> update_theirs_tree(const ShadowRepository& repo,
                                                      const git_oid& base,
                                                      const PortableChangeset& changes);

// The update where it applies, else the rebuild.
Result<std::string> write_theirs_tree(const ShadowRepository& repo, const git_oid& base,
                                      const PortableChangeset& changes);

}  // namespace zv
