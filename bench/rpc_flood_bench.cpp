// Response latency of the real engine binary while one of its PTYs floods output: `yes` runs in a
// session and streams execution.pty_data notifications as fast as the engine can write them,
// while the client sends cheap requests one at a time and times each round trip. Responses must
// keep getting through the shared stdout instead of queueing behind the notification stream.
// A reader thread drains stdout the whole time, so the engine never blocks on a full pipe.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "json/json.hpp"

namespace {

using namespace std::chrono_literals;
using zv::Json;

struct Workspace {
  std::filesystem::path dir;
  Workspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-flood-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~Workspace() { std::filesystem::remove_all(dir); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
};

// The engine as a child process on pipes. Responses are kept by id; notifications are only
// counted. Closing stdin asks the engine to finish; the destructor kills it if it does not.
class Engine {
 public:
  explicit Engine(const std::filesystem::path& workspace) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      if (::chdir(workspace.c_str()) != 0) ::_exit(126);
      ::setenv("NO_COLOR", "1", 1);
      // Keeps the user's start-up files out of the engine's shells.
      ::setenv("HOME", "/nonexistent-home", 1);
      ::unsetenv("OSTREL_LOG");
      ::execl(ZV_ENGINE_BINARY, ZV_ENGINE_BINARY, "--environment-id", "env-bench", "--remote",
              nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    if (pid_ < 0) return;
    reader_ = std::thread([this] { read_loop(); });
  }

  ~Engine() {
    close_stdin();
    if (pid_ > 0 && !wait_exit(10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool started() const { return pid_ > 0; }

  bool send(const std::string& method, const Json& params, std::int64_t id) {
    Json request = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", id}};
    std::string line = request.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(stdin_fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<Json> wait_response(std::int64_t id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool arrived =
        changed_.wait_for(lock, timeout, [&] { return responses_.contains(id) || eof_; });
    if (!arrived) return std::nullopt;
    auto it = responses_.find(id);
    if (it == responses_.end()) return std::nullopt;
    Json response = std::move(it->second);
    responses_.erase(it);
    return response;
  }

  std::optional<Json> call(const std::string& method, const Json& params, std::int64_t id) {
    if (!send(method, params, id)) return std::nullopt;
    return wait_response(id, 30s);
  }

  bool wait_data(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pty_data_ > 0 || eof_; }) && pty_data_ > 0;
  }

  std::uint64_t pty_data_count() {
    std::lock_guard lock(mutex_);
    return pty_data_;
  }

  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }

  // True when the engine exited on its own within `timeout`.
  bool wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || r < 0) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  void read_loop() {
    std::string buffer;
    char chunk[1 << 16];
    for (;;) {
      ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
        handle_line(std::string_view(buffer).substr(start, nl - start));
      }
      buffer.erase(0, start);
    }
    std::lock_guard lock(mutex_);
    eof_ = true;
    changed_.notify_all();
  }

  void handle_line(std::string_view line) {
    // The flood is almost all pty_data; counting those without parsing keeps the reader ahead.
    if (line.find("\"execution.pty_data\"") != std::string_view::npos) {
      std::lock_guard lock(mutex_);
      if (++pty_data_ == 1) changed_.notify_all();
      return;
    }
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.contains("id") || !message["id"].is_number_integer()) {
      return;
    }
    const auto id = message["id"].get<std::int64_t>();
    std::lock_guard lock(mutex_);
    responses_[id] = std::move(message);
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, Json> responses_;
  std::uint64_t pty_data_ = 0;
  bool eof_ = false;
};

void BM_ResponseLatencyUnderPtyFlood(benchmark::State& state) {
  Workspace ws;
  Engine engine(ws.dir);
  if (!engine.started()) {
    state.SkipWithError("engine did not start");
    return;
  }
  std::int64_t next_id = 1;
  auto started = engine.call(
      "execute_command",
      {{"command", "yes"}, {"is_mutating", false}, {"context", {{"agent_run_id", "bench-run"}}}},
      next_id++);
  if (!started || !started->contains("result")) {
    state.SkipWithError(
        ("execute_command failed: " + (started ? started->dump() : "no response")).c_str());
    return;
  }
  const std::string session_id = (*started)["result"]["session_id"].get<std::string>();
  if (!engine.wait_data(30s)) {
    state.SkipWithError("no pty_data arrived");
    return;
  }

  const std::uint64_t data_before = engine.pty_data_count();
  for (auto _ : state) {
    auto response = engine.call("get_queue_status", nullptr, next_id++);
    if (!response || !response->contains("result")) {
      state.SkipWithError("get_queue_status got no result");
      break;
    }
  }
  const std::uint64_t data_during = engine.pty_data_count() - data_before;
  state.counters["pty_data_per_s"] =
      benchmark::Counter(static_cast<double>(data_during), benchmark::Counter::kIsRate);

  // The loop has ended, so the shutdown below is not timed.
  engine.call("pty_close", {{"session_id", session_id}}, next_id++);
  engine.close_stdin();
  if (!engine.wait_exit(30s)) state.SkipWithError("engine did not exit after stdin closed");
}
BENCHMARK(BM_ResponseLatencyUnderPtyFlood)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
