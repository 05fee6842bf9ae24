// Runs a piece of a test in a child process under another user and group (and no other groups
// but `groups`), as root can: what a user who is not the test may do to a file.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace zv::testing_support {

// Whether `body`, run as `uid` with the group `gid` and the supplementary `groups`, answered true
// (false also when the child could not become that user).
inline bool as_user(uid_t uid, gid_t gid, const std::function<bool()>& body,
                    const std::vector<gid_t>& groups = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(2);
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zv::testing_support
