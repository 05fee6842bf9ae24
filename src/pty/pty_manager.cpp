#include "pty/pty_manager.hpp"

#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "pty/reader_loop.hpp"
#include "util/uuid.hpp"

namespace zv {
namespace {

// How long a hung-up shell is given to end before it is killed: this many checks, this far apart.
constexpr int kHangUpChecks = 5;
constexpr std::chrono::milliseconds kHangUpCheckInterval{50};

}  // namespace

PtyManager::PtyManager()
    : table_(std::make_shared<SessionTable>()),
      event_tx_(std::make_shared<PtyEventChannel>(kPtyEventCapacity)),
      event_rx_(event_tx_),
      config_(PtyConfig::defaults()) {}

PtyManager::~PtyManager() {
  close_all();
  // Readers still running find the channel closed and drop their events; the forwarder ends.
  event_tx_->close();
}

std::shared_ptr<PtyEventChannel> PtyManager::take_event_receiver() {
  auto fresh = std::make_shared<PtyEventChannel>(kPtyEventCapacity);
  fresh->close();
  std::lock_guard lock(event_rx_mutex_);
  return std::exchange(event_rx_, std::move(fresh));
}

Result<SpawnResult> PtyManager::spawn(std::optional<PtyConfig> config) {
  PtyConfig chosen = config ? std::move(*config) : config_;
  std::string id = new_uuid_v4();
  PtySession session(id, chosen.shell, chosen.cwd, chosen.cols, chosen.rows, chosen.missing_cwd);
  EnvMap env = chosen.env;
  env["TERM"] = chosen.term;
  std::uint32_t pid = ZV_TRY(session.start(std::move(env)));
  PtyReader reader = ZV_TRY(session.take_reader());
  std::shared_ptr<ChildProcess> child = session.child();

  // In the table before the reader runs, so the reader always finds it at the end of output.
  {
    std::lock_guard lock(table_->mutex);
    table_->sessions.insert_or_assign(id, std::move(session));
  }
  ReaderLoopArgs args{std::move(reader), id, pid, child, table_, event_tx_};
  try {
    std::thread(run_reader_loop, std::move(args)).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(table_->mutex);
    if (auto it = table_->sessions.find(id); it != table_->sessions.end()) {
      it->second.hang_up();
      table_->sessions.erase(it);
    }
    return fail(
        ZevirodevError::Pty(fmt::format("Unable to start the output reader: {}", e.what())));
  }
  return SpawnResult{id, pid};
}

VoidResult PtyManager::write(const std::string& session_id, std::string_view bytes) {
  std::lock_guard lock(table_->mutex);
  auto it = table_->sessions.find(session_id);
  if (it == table_->sessions.end()) return fail(ZevirodevError::SessionNotFound(session_id));
  return it->second.write(bytes);
}

VoidResult PtyManager::resize(const std::string& session_id, std::uint16_t cols,
                              std::uint16_t rows) {
  std::lock_guard lock(table_->mutex);
  auto it = table_->sessions.find(session_id);
  if (it == table_->sessions.end()) return fail(ZevirodevError::SessionNotFound(session_id));
  return it->second.resize(cols, rows);
}

VoidResult PtyManager::close(const std::string& session_id) {
  std::lock_guard lock(table_->mutex);
  auto it = table_->sessions.find(session_id);
  if (it == table_->sessions.end()) return fail(ZevirodevError::SessionNotFound(session_id));
  // The reader's duplicate keeps the terminal open, so releasing the master alone would leave
  // the shell running, unreachable, for the rest of the engine's life.
  it->second.hang_up();
  it->second.close();
  table_->sessions.erase(it);
  return {};
}

void PtyManager::close_all() {
  std::lock_guard lock(table_->mutex);
  auto sessions = std::move(table_->sessions);
  table_->sessions.clear();
  // Every shell is hung up first and all of them share one wait, so the time to close does not
  // grow with the number of sessions.
  std::vector<std::shared_ptr<ChildProcess>> running;
  for (auto& [id, session] : sessions) {
    session.hang_up();
    if (auto child = session.child()) running.push_back(std::move(child));
  }
  for (int check = 0; check < kHangUpChecks && !running.empty(); ++check) {
    if (check > 0) std::this_thread::sleep_for(kHangUpCheckInterval);
    std::erase_if(running, [](const std::shared_ptr<ChildProcess>& child) {
      auto status = child->try_wait();
      return status && status->has_value();
    });
  }
  for (const auto& child : running) (void)child->send_signal(SIGKILL);
  for (auto& [id, session] : sessions) session.close();
}

std::vector<SessionInfo> PtyManager::list_sessions() const {
  std::lock_guard lock(table_->mutex);
  std::vector<SessionInfo> out;
  out.reserve(table_->sessions.size());
  for (const auto& [id, s] : table_->sessions) {
    out.push_back(SessionInfo{s.id(), s.pid(), s.shell(), s.cwd(), s.cols(), s.rows()});
  }
  return out;
}

}  // namespace zv
