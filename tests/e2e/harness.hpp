// Shared harness of the end-to-end tests: a temporary workspace, the real engine binary started
// over pipes, line-based JSON-RPC with it, and helpers that inspect what it wrote with the real
// sqlite3 and git programs.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "support/full_match.hpp"

namespace zv::e2e {

using testing_support::full_match;

// A version-4 identifier in lower-case hyphenated text (a pattern for full_match).
inline constexpr std::string_view kUuid =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// A generous bound for waits: hitting it fails the test, it never measures speed.
inline constexpr std::chrono::seconds kWaitLimit{60};

// A fresh directory under the system temp dir, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the directory (parents created) and returns its path.
  std::filesystem::path write_file(const std::filesystem::path& relative,
                                   std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct EngineOptions {
  std::string program;  // empty: the engine binary (ZV_ENGINE_BINARY); else searched on PATH
  std::vector<std::string> args;
  std::filesystem::path cwd;  // empty: the test's own current directory
  EnvChanges env;  // over the test's environment; by default NO_COLOR=1 and no OSTREL_LOG
  // When set, stdin is this file instead of a pipe (send() is then unavailable).
  std::optional<std::filesystem::path> stdin_file;
  bool close_stdout = false;  // start with fd 1 closed, as `>&-` does
};

// The outcome of a child that ran to its end.
struct ExitStatus {
  bool exited = false;  // false: killed by a signal (or still running at the wait limit)
  int code = -1;        // exit code when exited, else the signal number
  bool ok(int expected = 0) const { return exited && code == expected; }
};

class EngineProcess {
 public:
  // Starts ZV_ENGINE_BINARY with the options; a failing fork/exec fails the calling test.
  explicit EngineProcess(EngineOptions options);
  // The usual start: `--environment-id env-test` (plus `extra` args) in `workspace`.
  static EngineOptions in_workspace(const std::filesystem::path& workspace,
                                    std::vector<std::string> extra = {});
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Writes `line` and a "\n" to the engine's stdin.
  void send(std::string_view line);
  // Writes bytes unchanged.
  void send_raw(std::string_view bytes);
  void close_stdin();

  // The next stdout line (without "\n"), waiting up to `limit`; nullopt at the end of output or
  // when the limit passes.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = kWaitLimit);
  // Every stdout line until the engine closes stdout (call after close_stdin()).
  std::vector<std::string> read_all_lines();

  // Sends a request with a fresh integer id and returns its response; notifications read
  // meanwhile are kept for notifications(). Returns null when no response came within `limit`.
  Json request(std::string_view method, const Json& params = Json(),
               std::chrono::milliseconds limit = kWaitLimit);
  // Sends one line and returns the next response (a message without "method").
  Json request_line(std::string_view line);

  // Notifications seen so far (in arrival order).
  std::vector<Json> notifications() const { return notifications_; }
  // Reads until a notification for which `match` is true arrives (earlier ones count too);
  // nullopt when none came within the limit.
  std::optional<Json> wait_notification(const std::function<bool(const Json&)>& match,
                                        std::chrono::milliseconds limit = kWaitLimit);

  // Waits for the process to end (killing it after `limit`) and returns its status.
  ExitStatus wait_exit(std::chrono::milliseconds limit = kWaitLimit);
  // Everything written to stderr so far; complete once wait_exit() returned.
  std::string stderr_text() const;
  // Every byte written to stdout so far.
  std::string stdout_text() const;
  pid_t pid() const { return pid_; }

 private:
  void read_stdout_loop();
  void read_stderr_loop();
  Json next_response(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::int64_t next_id_ = 1;
  std::vector<Json> notifications_;
  std::deque<Json> unclaimed_responses_;  // responses read while waiting for a notification

  mutable std::mutex mutex_;
  std::condition_variable lines_ready_;
  std::deque<std::string> lines_;
  std::string partial_;
  std::string raw_stdout_;
  bool stdout_closed_ = false;
  bool stderr_closed_ = false;
  std::string stderr_;
  std::optional<ExitStatus> exit_;
  std::atomic<bool> stop_readers_{false};
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

// A finished run of an outside program.
struct CommandOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH) with the args in `cwd`, optional stdin bytes; captures both
// streams.
CommandOutput run_program(const std::vector<std::string>& argv,
                          const std::filesystem::path& cwd = {}, std::string_view input = {},
                          const EnvChanges& env = {});
// The "result" of a request that must succeed; null, after a failure naming the method, its params
// and the whole answer, when it does not.
Json expect_result(EngineProcess& engine, std::string_view method, const Json& params = Json());
// The "error" object of a request that must fail; likewise null when it does not.
Json expect_error(EngineProcess& engine, std::string_view method, const Json& params = Json());

// Runs the engine binary to its end with `args` and stdin bytes (NO_COLOR=1 set).
CommandOutput run_engine(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                         std::string_view input = {}, const EnvChanges& env = {});

// `sqlite3 <db> <sql>`: stdout with the final newline removed.
std::string sqlite(const std::filesystem::path& db, std::string_view sql);
// The SQL storing agent run `id` with its own objective ("o-<id>") and thread ("t-<id>").
std::string agent_run_sql(const std::string& id);
// `git --git-dir=<shadow> args...`: stdout with the final newline removed.
std::string git(const std::filesystem::path& git_dir, const std::vector<std::string>& args);

// Splits text into lines (a final "\n" ends the last line, it does not start an empty one).
std::vector<std::string> split_lines(std::string_view text);

// The bytes of the file at `path`; empty when it cannot be read.
std::string read_bytes(const std::filesystem::path& path);

}  // namespace zv::e2e
