// Runs clients' shell commands in new PTY sessions and forwards input, resizing and closing to
// the PTY manager. A command marked as mutating is bracketed at its start only: the slot is
// taken, the workspace tree written and a mutation window opened (never closed), and the slot is
// free again before the shell starts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "execution/control_signal.hpp"
#include "execution/queue.hpp"
#include "process/spawn_plan.hpp"
#include "storage/zevirodev_records.hpp"

namespace zv {

class PtyManager;
class MutationSlot;
class MutationWindowManager;
class SnapshotManager;
class TraceRecorder;

struct ExecuteRequest {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<EnvMap> env;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  bool is_mutating = true;

  // Only the command; mutating, everything else absent.
  static ExecuteRequest make(std::string command);
  ExecuteRequest with_env(EnvMap env) &&;
};

struct ExecuteResult {
  std::string session_id;
  std::uint32_t pid = 0;
  std::string execution_id;  // the queue task id
  std::optional<std::string> snapshot_before;
};

class CommandExecutor {
 public:
  CommandExecutor(std::shared_ptr<PtyManager> pty_manager, std::shared_ptr<MutationSlot> slot,
                  std::shared_ptr<ExecutionQueue> queue,
                  std::shared_ptr<MutationWindowManager> window_manager,
                  std::shared_ptr<SnapshotManager> snapshot_manager, std::string workspace,
                  std::shared_ptr<TraceRecorder> trace_recorder);

  // long_running only for a mutating command that begins (byte-wise, case-sensitively, with no
  // word boundary) with one of the long-running prefixes; else simple_command.
  static TaskType classify_command(std::string_view command, bool is_mutating);
  // $SHELL at the time of the call when set and valid UTF-8, else "/bin/bash".
  static std::string get_shell_for_command(std::string_view command);

  // A request's cwd that names no existing directory fails with Execution "cwd is not an existing
  // directory: {cwd}" before anything is made; one that vanishes before the spawn fails it.
  Result<ExecuteResult> execute(const ExecuteRequest& request, const ExecutionContext& context);

  VoidResult send_signal(const std::string& session_id, ControlSignal signal);
  VoidResult write(const std::string& session_id, std::string_view bytes);
  VoidResult resize(const std::string& session_id, std::uint16_t cols, std::uint16_t rows);
  VoidResult close(const std::string& session_id);

 private:
  // Slot, before tree and window of a mutating command; returns the tree id.
  Result<std::string> open_mutation_bracket(const QueueTask& task, const ExecutionContext& context);
  void record_trace(const ExecuteRequest& request, const ExecutionContext& context,
                    const ExecuteResult& result);

  std::shared_ptr<PtyManager> pty_manager_;
  std::shared_ptr<MutationSlot> slot_;
  std::shared_ptr<ExecutionQueue> queue_;
  std::shared_ptr<MutationWindowManager> window_manager_;
  std::shared_ptr<SnapshotManager> snapshot_manager_;
  std::string workspace_;
  std::shared_ptr<TraceRecorder> trace_recorder_;
};

}  // namespace zv
