// PTY sessions under load: a shell printing about 20 MB through one session (throughput, data
// events per second, and that the bytes arrive whole and in order), and closing several
// sessions at once, with shells that end on SIGHUP and with shells that ignore it.
// Peak RSS (KiB) is reported as a counter: the event channel must keep memory bounded while a
// fast producer runs, and the checker below holds only a few bytes of the stream.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pty/pty_manager.hpp"

namespace {

using namespace zv;
using namespace std::chrono_literals;

double peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss);
}

PtyConfig bench_shell() {
  PtyConfig config = PtyConfig::defaults();
  config.shell = "/bin/bash";
  config.cwd = "/tmp";
  // Keeps the user's start-up files out of the shell.
  config.env["HOME"] = "/nonexistent-home";
  return config;
}

// The text `seq 1 last` prints, produced one byte at a time.
class SeqText {
 public:
  explicit SeqText(std::uint64_t last) : last_(last) {}
  static std::uint64_t size_of(std::uint64_t last) {
    std::uint64_t bytes = 0;
    for (std::uint64_t n = 1; n <= last; ++n) bytes += std::to_string(n).size() + 1;
    return bytes;
  }
  // False once the whole text has been produced.
  bool next(char& byte) {
    if (pos_ == line_.size()) {
      if (number_ > last_) return false;
      line_ = std::to_string(number_++) + "\n";
      pos_ = 0;
    }
    byte = line_[pos_++];
    return true;
  }

 private:
  std::uint64_t last_;
  std::uint64_t number_ = 1;
  std::string line_;
  std::size_t pos_ = 0;
};

// Follows one session's output as it streams: skips everything up to the begin marker, then
// checks each byte against the expected text, then expects the end marker.
class StreamCheck {
 public:
  StreamCheck(std::string begin, std::uint64_t last, std::string end)
      : begin_(std::move(begin)), expected_(last), end_(std::move(end)) {}

  void feed(std::string_view data) {
    for (char c : data) step(c);
  }
  bool passed() const { return phase_ == Phase::Done; }
  const std::string& failure() const { return failure_; }

 private:
  enum class Phase { Seeking, Body, End, Done, Failed };

  void step(char c) {
    switch (phase_) {
      case Phase::Seeking:
        // The markers have no repeated prefix, so a mismatch can restart from this byte.
        matched_ = (c == begin_[matched_]) ? matched_ + 1 : (c == begin_[0] ? 1 : 0);
        if (matched_ == begin_.size()) {
          phase_ = Phase::Body;
          matched_ = 0;
        }
        return;
      case Phase::Body: {
        char want = 0;
        if (!expected_.next(want)) {
          phase_ = Phase::End;
          step(c);
          return;
        }
        if (c != want) fail_at("output differs from the expected text");
        ++checked_;
        return;
      }
      case Phase::End:
        if (c != end_[matched_++]) fail_at("end marker missing after the expected text");
        if (phase_ == Phase::End && matched_ == end_.size()) phase_ = Phase::Done;
        return;
      case Phase::Done:
      case Phase::Failed:
        return;
    }
  }
  void fail_at(const char* what) {
    phase_ = Phase::Failed;
    failure_ = std::string(what) + " after " + std::to_string(checked_) + " bytes";
  }

  std::string begin_;
  SeqText expected_;
  std::string end_;
  Phase phase_ = Phase::Seeking;
  std::size_t matched_ = 0;
  std::uint64_t checked_ = 0;
  std::string failure_;
};

// Drains the manager's channel on its own thread. Per session it counts data events and bytes,
// feeds an optional stream check, remembers whether a marker has been seen (in the last few
// kilobytes only), and whether the session ended.
class EventDrain {
 public:
  explicit EventDrain(std::shared_ptr<PtyEventChannel> channel)
      : channel_(std::move(channel)), thread_([this] { run(); }) {}
  ~EventDrain() {
    channel_->close();
    thread_.join();
  }

  void check_stream(const std::string& id, std::shared_ptr<StreamCheck> check) {
    std::lock_guard lock(mutex_);
    sessions_[id].check = std::move(check);
  }
  bool wait_for_end(const std::string& id, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return sessions_[id].ended; });
  }
  bool wait_for_text(const std::string& id, const std::string& needle, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit,
                        [&] { return sessions_[id].recent.find(needle) != std::string::npos; });
  }
  std::uint64_t data_events(const std::string& id) {
    std::lock_guard lock(mutex_);
    return sessions_[id].data_events;
  }
  std::uint64_t data_bytes(const std::string& id) {
    std::lock_guard lock(mutex_);
    return sessions_[id].data_bytes;
  }

 private:
  struct Seen {
    std::uint64_t data_events = 0;
    std::uint64_t data_bytes = 0;
    std::string recent;
    std::shared_ptr<StreamCheck> check;
    bool ended = false;
  };

  void run() {
    while (auto event = channel_->receive()) {
      std::lock_guard lock(mutex_);
      if (auto* data = std::get_if<PtyData>(&*event)) {
        Seen& seen = sessions_[data->session_id];
        ++seen.data_events;
        seen.data_bytes += data->data.size();
        if (seen.check) seen.check->feed(data->data);
        seen.recent += data->data;
        if (seen.recent.size() > 8192) seen.recent.erase(0, seen.recent.size() - 4096);
      } else if (auto* exit = std::get_if<PtyExit>(&*event)) {
        sessions_[exit->session_id].ended = true;
      } else if (auto* error = std::get_if<PtyError>(&*event)) {
        sessions_[error->session_id].ended = true;
      }
      cv_.notify_all();
    }
  }

  std::shared_ptr<PtyEventChannel> channel_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Seen> sessions_;
  std::thread thread_;
};

// One round: a fresh shell runs `seq 1 N` with output post-processing off (so "\n" stays one
// byte) between two markers, then exits. The markers are split by quotes in the typed line, so
// the shell's echo of that line never matches them.
void BM_SessionThroughput(benchmark::State& state) {
  const auto last = static_cast<std::uint64_t>(state.range(0));
  const std::string command = "stty -onlcr; printf 'BE''GIN\\n'; seq 1 " + std::to_string(last) +
                              "; printf 'E''ND\\n'; exit\n";
  PtyManager manager;
  EventDrain drain(manager.take_event_receiver());
  std::uint64_t events = 0;
  for (auto _ : state) {
    auto spawned = manager.spawn(bench_shell());
    if (!spawned) {
      state.SkipWithError(spawned.error().display().c_str());
      break;
    }
    auto check = std::make_shared<StreamCheck>("BEGIN\n", last, "END\n");
    drain.check_stream(spawned->session_id, check);
    if (auto typed = manager.write_str(spawned->session_id, command); !typed) {
      state.SkipWithError(typed.error().display().c_str());
      break;
    }
    if (!drain.wait_for_end(spawned->session_id, 120s)) {
      state.SkipWithError("the session did not end");
      break;
    }
    if (!check->passed()) {
      const std::string why = check->failure().empty() ? "output incomplete" : check->failure();
      state.SkipWithError(why.c_str());
      break;
    }
    events += drain.data_events(spawned->session_id);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SeqText::size_of(last)));
  state.counters["data_events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["peak_rss_kib"] = peak_rss_kib();
}
// About 20 MB of output, and the `seq 1 2000000` fast producer.
BENCHMARK(BM_SessionThroughput)
    ->Arg(2'600'000)
    ->Arg(2'000'000)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// close_all over several live shells. With the second argument set, each shell has been told
// to ignore SIGHUP, so closing it waits out the checks before the kill.
void BM_CloseAll(benchmark::State& state) {
  const auto sessions = static_cast<int>(state.range(0));
  const bool ignore_hangup = state.range(1) != 0;
  const std::string command =
      std::string(ignore_hangup ? "trap '' HUP; " : "") + "printf 'RE''ADY\\n'\n";
  PtyManager manager;
  EventDrain drain(manager.take_event_receiver());
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < sessions; ++i) {
      auto spawned = manager.spawn(bench_shell());
      if (!spawned || !manager.write_str(spawned->session_id, command) ||
          !drain.wait_for_text(spawned->session_id, "READY", 20s)) {
        state.SkipWithError("a shell did not start");
        break;
      }
    }
    state.ResumeTiming();
    manager.close_all();
  }
  state.counters["sessions"] = sessions;
}
BENCHMARK(BM_CloseAll)
    ->Args({10, 0})
    ->Args({10, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
