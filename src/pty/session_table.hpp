// The PTY sessions of the engine, by id, behind one mutex. Shared between the manager and the
// reader threads, so a reader never needs the manager itself.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "pty/pty_session.hpp"

namespace zv {

struct SessionTable {
  std::mutex mutex;
  std::map<std::string, PtySession> sessions;
};

}  // namespace zv
