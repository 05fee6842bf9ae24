// Drains a PTY event channel on its own thread and lets tests wait, with generous deadlines, for
// the events of one session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty/pty_event.hpp"

namespace zv::testing {

// The thread is the one reader of the channel and appends to events_ under mutex_. Events are
// never removed, so a wait also sees what arrived before it was called, and several waits can look
// at the same events.
class EventCollector {
 public:
  explicit EventCollector(std::shared_ptr<PtyEventChannel> channel)
      : channel_(std::move(channel)), thread_([this] { run(); }) {}
  // Closing comes first because it ends the receive loop; joining a thread still blocked in
  // receive would hang.
  ~EventCollector() {
    channel_->close();
    thread_.join();
  }

  // Works for each event type through its session_id member, so a new type without one fails to
  // compile here.
  static std::string session_of(const PtyEvent& event) {
    return std::visit([](const auto& e) { return e.session_id; }, event);
  }

  // The events of `session_id` received so far.
  std::vector<PtyEvent> events_of(const std::string& session_id) {
    // Returns copies made under the lock, so callers can go through them while the thread keeps
    // appending.
    std::lock_guard lock(mutex_);
    std::vector<PtyEvent> out;
    for (const auto& e : events_) {
      if (session_of(e) == session_id) out.push_back(e);
    }
    return out;
  }

  // Waits until `done` holds for the session's events; false after the deadline.
  bool wait_for(const std::string& session_id,
                const std::function<bool(const std::vector<PtyEvent>&)>& done,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Fixed once, so wake-ups caused by other sessions' events don't extend the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (true) {
      std::vector<PtyEvent> mine;
      for (const auto& e : events_) {
        if (session_of(e) == session_id) mine.push_back(e);
      }
      // Checked before waiting and with the lock held, so events already received count and none
      // slips in between check and wait. The predicate runs under mutex_ and must not call
      // events_of or output_of, which would lock it again.
      if (done(mine)) return true;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }

  // Waits for the session's Exit or Error.
  bool wait_for_end(const std::string& session_id,
                    std::chrono::seconds limit = std::chrono::seconds(20)) {
    // A session that fails ends with an Error instead of an Exit, so true does not promise that
    // there is an exit code to read.
    return wait_for(
        session_id,
        [](const std::vector<PtyEvent>& evs) {
          for (const auto& e : evs) {
            if (std::holds_alternative<PtyExit>(e) || std::holds_alternative<PtyError>(e)) {
              return true;
            }
          }
          return false;
        },
        limit);
  }

  // All Data texts of the session, joined.
  std::string output_of(const std::string& session_id) {
    std::string out;
    for (const auto& e : events_of(session_id)) {
      if (auto* d = std::get_if<PtyData>(&e)) out += d->data;
    }
    return out;
  }

  bool wait_for_output(const std::string& session_id, const std::string& needle,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Joins the session's data again for each check, because the text looked for may be split
    // across two Data events.
    return wait_for(
        session_id,
        [&](const std::vector<PtyEvent>& evs) {
          std::string out;
          for (const auto& e : evs) {
            if (auto* d = std::get_if<PtyData>(&e)) out += d->data;
          }
          return out.find(needle) != std::string::npos;
        },
        limit);
  }

 private:
  void run() {
    // The lock is taken after receive returns, so waiting tests can read events_ while the thread
    // blocks on an empty channel.
    while (auto event = channel_->receive()) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(*event));
      cv_.notify_all();
    }
  }

  std::shared_ptr<PtyEventChannel> channel_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<PtyEvent> events_;
  // Declared last, because members are built in this order and the thread uses the channel, mutex,
  // condition variable and event list as soon as it starts.
  std::thread thread_;
};

}  // namespace zv::testing
