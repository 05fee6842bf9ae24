// Test helpers for the shadow repository: a temporary directory removed on scope exit, small
// file writers, a tree writer, a runner for a body as an unprivileged user, and a runner for the
// real git command line to check what the engine wrote.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "shadow_git/git_handles.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/tree_builder.hpp"
#include "support/temp_dir.hpp"

namespace zv::testing {

using testing_support::TempDir;

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the nested tree of `files`, (path, bytes) pairs inserted in their order, through the
// engine's own tree builder; returns the tree id.
template <class Files>
Result<std::string> write_nested_tree(const ShadowRepository& repo, const Files& files) {
  return repo.with_repo_mut([&](git_repository* r) -> Result<std::string> {
    NestedTreeBuilder builder(r);
    for (const auto& [path, bytes] : files) {
      ZV_TRY(builder.insert_file(std::string_view(path), bytes));
    }
    return builder.write();
  });
}

// Runs a shell command line (test-side only) and returns its standard output.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int rc = ::pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

// Writes a tree object byte by byte, with entry names libgit2's builder would refuse.
inline std::string raw_tree(ShadowRepository& repo,
                            const std::vector<std::pair<std::string, git_oid>>& entries,
                            const std::vector<std::string>& modes) {
  std::string body;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    body += modes[i] + " " + entries[i].first + '\0';
    body.append(reinterpret_cast<const char*>(entries[i].second.id), GIT_OID_RAWSZ);
  }
  return repo.with_repo_mut([&](git_repository* r) {
    git_odb* odb = nullptr;
    git_repository_odb(&odb, r);
    git_oid oid;
    git_odb_write(&oid, odb, body.data(), body.size(), GIT_OBJECT_TREE);
    git_odb_free(odb);
    return git::to_hex(oid);
  });
}

inline git_oid blob_of(ShadowRepository& repo, const std::string& bytes) {
  return repo.with_repo_mut([&](git_repository* r) {
    git_oid oid;
    git_blob_create_from_buffer(&oid, r, bytes.data(), bytes.size());
    return oid;
  });
}

inline git_oid oid_of(const std::string& hex) {
  git_oid oid;
  git_oid_fromstr(&oid, hex.c_str());
  return oid;
}

inline std::string git_in(const std::filesystem::path& repo, const std::string& args) {
  return run("git -C '" + repo.string() + "' " + args + " 2>&1");
}

// Runs `body` as the unprivileged user when the tests run as root (root reads every file), else
// in this process; returns its exit status (0 on success, 77 when privileges cannot be dropped).
inline int as_unprivileged(const std::filesystem::path& tree_root,
                           const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  const uid_t nobody = 65534;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(tree_root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::lchown(it->path().c_str(), nobody, nobody);
  }
  ::lchown(tree_root.c_str(), nobody, nobody);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      ::_exit(77);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace zv::testing
