// The body of a session's reader thread: output becomes Data events in order, then exactly one
// Exit (end of output) or Error (failed read); no Data follows either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pty/pty_event.hpp"
#include "pty/pty_session.hpp"
#include "pty/session_table.hpp"

namespace zv {

struct ReaderLoopArgs {
  PtyReader reader;
  std::string session_id;
  std::uint32_t pid = 0;
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<SessionTable> table;
  std::shared_ptr<PtyEventChannel> events;
};

void run_reader_loop(ReaderLoopArgs args);

}  // namespace zv
