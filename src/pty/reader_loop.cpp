#include "pty/reader_loop.hpp"

#include <array>
#include <chrono>
#include <thread>

#include "pty/output_decoder.hpp"

namespace zv {
namespace {

constexpr std::size_t kReadSize = 4096;
// Linux closes a dying process's files before the process can be waited for, so the shell may
// not be waitable yet when its output ends; it is checked again for a short while.
constexpr auto kExitRecheckInterval = std::chrono::milliseconds(5);
constexpr auto kExitRecheckLimit = std::chrono::milliseconds(500);

// Under the table lock: the session's exit status (when it has ended) and then its close in
// place; the entry stays listed. The lock is not held while sleeping between checks.
ExitStatus finish_session(SessionTable& table, const std::string& id, bool wait_for_exit) {
  auto deadline = std::chrono::steady_clock::now() + kExitRecheckLimit;
  while (true) {
    {
      std::lock_guard lock(table.mutex);
      auto it = table.sessions.find(id);
      if (it == table.sessions.end()) return {};
      auto status = it->second.try_wait();
      bool ended = status && status->has_value();
      bool give_up = !wait_for_exit || !status || std::chrono::steady_clock::now() >= deadline;
      if (ended || give_up) {
        it->second.close();
        return ended ? **status : ExitStatus{};
      }
    }
    std::this_thread::sleep_for(kExitRecheckInterval);
  }
}

}  // namespace

void run_reader_loop(ReaderLoopArgs args) {
  PtyEventChannel& events = *args.events;
  // Sent first, so it never waits behind this session's own output; a closed channel is ignored.
  events.send(PtyStarted{args.session_id, args.pid});

  OutputDecoder decoder;
  std::array<char, kReadSize> buffer{};
  while (true) {
    std::size_t room = kReadSize - decoder.carried();
    auto got = args.reader.read(std::span<char>(buffer.data(), room));
    if (got && *got > 0) {
      std::string text = decoder.decode(std::string_view(buffer.data(), *got));
      if (!text.empty()) events.send(PtyData{args.session_id, std::move(text)});
      continue;
    }
    if (std::string rest = decoder.finish(); !rest.empty()) {
      events.send(PtyData{args.session_id, std::move(rest)});
    }
    if (got) {
      ExitStatus status = finish_session(*args.table, args.session_id, true);
      events.send(PtyExit{args.session_id, status.exit_code, status.signal});
    } else {
      finish_session(*args.table, args.session_id, false);
      events.send(PtyError{args.session_id, got.error().io().display()});
    }
    break;
  }
  // A child whose session was released (or that outlived its terminal) is reaped here, so that
  // zombies do not pile up; the status stays cached in the handle.
  if (args.child) args.child->wait_and_reap();
}

}  // namespace zv
