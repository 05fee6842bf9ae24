// Thread commits: a snapshot's tree committed onto the chain refs/threads/<thread> in the shadow
// repository, optionally with a commit of the whole workspace into its own git repository.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace zv {

struct AddCommitResult {
  std::string commit_hash;
  std::optional<std::string> main_repo_commit_hash;
};

template <>
struct RecordInfo<AddCommitResult> {
  static constexpr std::string_view name = "AddCommitResult";
  static constexpr auto fields = std::tuple{
      field<&AddCommitResult::commit_hash>("commit_hash"),
      field<&AddCommitResult::main_repo_commit_hash>("main_repo_commit_hash"),
  };
};

// The arguments of the workspace's staging run: `add -A`, and when the engine's data directory
// lies inside the workspace (both canonicalised), an exclude pathspec for it, so the shadow
// repository and the database never enter the user's history.
std::vector<std::string> workspace_add_args(const std::filesystem::path& workspace,
                                            const std::filesystem::path& data_dir);

}  // namespace zv
