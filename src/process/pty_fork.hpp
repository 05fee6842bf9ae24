// Starts a planned program on the slave side of a new pseudo-terminal, as a session leader with
// the terminal as its controlling terminal and standard input, output and error.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "error.hpp"
#include "process/spawn_plan.hpp"
#include "process/unique_fd.hpp"

namespace zv {

struct PtyChild {
  UniqueFd master;  // close-on-exec
  pid_t pid = 0;
};

// Opens the pair with the given size (the kernel's default termios) and runs the program. The
// child gets default signal dispositions, an empty signal mask and only fds 0 to 2. Fails with
// Pty: the open error, "Unable to spawn {program} in {dir} (...)" when the child cannot enter the
// plan's working directory, or "Unable to spawn ..." when exec fails in the child.
Result<PtyChild> fork_on_pty(const SpawnPlan& plan, std::uint16_t rows, std::uint16_t cols);

}  // namespace zv
