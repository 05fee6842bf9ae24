/*
 * Each command gets a fresh PTY session: `execute` vets the cwd, classifies the command into a
 * queue task, brackets it if mutating, spawns the shell and types the command into it. The task is
 * made first because its id names the slot holder and the window, and later becomes the result's
 * execution id. It is queued and traced only once the shell has been given the command, so the
 * queue records work rather than starting it. The remaining calls pass a session id straight to
 * the PTY manager and keep no state here.
 */
#include "execution/command_executor.hpp"

#include <fmt/format.h>

#include <array>

#include "json/json.hpp"
#include "mutation/slot.hpp"
#include "mutation/window_manager.hpp"
#include "pty/pty_config.hpp"
#include "pty/pty_manager.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "trace/trace_record.hpp"
#include "trace/trace_recorder.hpp"

namespace zv {
namespace {

constexpr std::array<std::string_view, 9> kLongRunningPrefixes = {
    "npm run", "yarn", "cargo build", "cargo test", "make", "docker", "kubectl", "watch", "tail -f",
};

// Each default stands in on its own: a request with only cols = 120 gets a 120x30 terminal.
constexpr std::uint16_t kDefaultCols = 80;
constexpr std::uint16_t kDefaultRows = 30;

}  // namespace

ExecuteRequest ExecuteRequest::make(std::string command) {
  ExecuteRequest request;
  request.command = std::move(command);
  return request;
}

// Callable only on an expiring request, as in `ExecuteRequest::make("ls").with_env(env)`, so the
// request is moved along the chain instead of copied. `this->` is needed because the parameter
// hides the field.
ExecuteRequest ExecuteRequest::with_env(EnvMap env) && {
  this->env = std::move(env);
  return std::move(*this);
}

CommandExecutor::CommandExecutor(std::shared_ptr<PtyManager> pty_manager,
                                 std::shared_ptr<MutationSlot> slot,
                                 std::shared_ptr<ExecutionQueue> queue,
                                 std::shared_ptr<MutationWindowManager> window_manager,
                                 std::shared_ptr<SnapshotManager> snapshot_manager,
                                 std::string workspace,
                                 std::shared_ptr<TraceRecorder> trace_recorder)
    : pty_manager_(std::move(pty_manager)),
      slot_(std::move(slot)),
      queue_(std::move(queue)),
      window_manager_(std::move(window_manager)),
      snapshot_manager_(std::move(snapshot_manager)),
      workspace_(std::move(workspace)),
      trace_recorder_(std::move(trace_recorder)) {}

TaskType CommandExecutor::classify_command(std::string_view command, bool is_mutating) {
  if (!is_mutating) return TaskType::SimpleCommand;
  // Only the start of the text counts: "makeinfo a.texi" is LongRunning through "make", while "cd
  // app && make" is a SimpleCommand.
  for (std::string_view prefix : kLongRunningPrefixes) {
    if (command.starts_with(prefix)) return TaskType::LongRunning;
  }
  return TaskType::SimpleCommand;
}

std::string CommandExecutor::get_shell_for_command(std::string_view) {
  return shell_from_environment();
}

Result<std::string> CommandExecutor::open_mutation_bracket(const QueueTask& task,
                                                           const ExecutionContext& context) {
  // The guard frees the slot on every path out of here, before the shell is spawned.
  SlotGuard guard = ZV_TRY(slot_->acquire_timeout(task.id, context.agent_run_id, kSlotWaitMs));
  // The tree is written while the slot is held and before the window opens, since the window is
  // opened on its id. If this step fails, no window is opened.
  std::string tree = ZV_TRY(snapshot_manager_->create_snapshot());
  // The window stays open: a command's end is never recorded.
  ZV_TRY(window_manager_->open_window(task.id, tree, context.agent_run_id));
  return tree;
}

// The first failing step returns its error, and the later steps do not run. Success means the
// shell was started and handed the command, not that the command has finished or succeeded.
Result<ExecuteResult> CommandExecutor::execute(const ExecuteRequest& request,
                                               const ExecutionContext& context) {
  // A command runs where it was sent or not at all, so a cwd that names no directory is refused
  // before the slot, a snapshot, a window, a task or a session is made.
  if (request.cwd && !names_directory(*request.cwd)) {
    return fail(ZevirodevError::Execution(
        fmt::format("cwd is not an existing directory: {}", *request.cwd)));
  }

  QueueTask task = QueueTask::make(classify_command(request.command, request.is_mutating), context);
  task.command = request.command;

  // Stays empty for a non-mutating command, which takes no slot, snapshot or window; the result
  // and the trace then carry no tree id.
  std::optional<std::string> snapshot_before;
  if (request.is_mutating) snapshot_before = ZV_TRY(open_mutation_bracket(task, context));

  PtyConfig config;
  config.shell = get_shell_for_command(request.command);
  // A request without a cwd runs in the workspace and keeps PtyConfig's own rule for a missing
  // directory; only a cwd the client named is switched to Refuse.
  config.cwd = request.cwd.value_or(workspace_);
  // Gone since the check above (the snapshot takes a while): fail rather than start in $HOME.
  if (request.cwd) config.missing_cwd = MissingWorkingDir::Refuse;
  config.env = request.env.value_or(EnvMap{});
  config.term = "xterm-256color";
  config.cols = request.cols.value_or(kDefaultCols);
  config.rows = request.rows.value_or(kDefaultRows);

  SpawnResult spawned = ZV_TRY(pty_manager_->spawn(std::move(config)));
  // The command is typed as terminal input, not passed as a shell argument, and the newline is
  // what makes the shell run it. The session outlives this call, so more input can follow through
  // `write`.
  ZV_TRY(pty_manager_->write_str(spawned.session_id, request.command + "\n"));

  // Built before the task is moved into the queue, because `task.id` must still be intact when it
  // is copied here.
  ExecuteResult result{spawned.session_id, spawned.pid, task.id, snapshot_before};
  queue_->enqueue(std::move(task));
  record_trace(request, context, result);
  return result;
}

void CommandExecutor::record_trace(const ExecuteRequest& request, const ExecutionContext& context,
                                   const ExecuteResult& result) {
  // The recorder is optional; without one, commands run untraced.
  if (!trace_recorder_) return;
  Json details = {{"command", request.command},
                  {"is_mutating", request.is_mutating},
                  {"pid", result.pid},
                  {"session_id", result.session_id}};
  // The second hash is the tree after the command. It is left empty because this call returns
  // while the command may still be running.
  TraceRecord record = TraceRecord::make("execute_command", context.agent_run_id, details)
                           .with_tree_hashes(result.snapshot_before, std::nullopt);
  // Recording is advisory: a failure does not undo a command that is already running.
  (void)trace_recorder_->record(context.agent_run_id, std::move(record));
}

VoidResult CommandExecutor::send_signal(const std::string& session_id, ControlSignal signal) {
  const char byte = control_byte(signal);
  // The view's length is given explicitly because a lone char has no terminating NUL. Interrupt,
  // for example, sends the single byte 0x03.
  return pty_manager_->write(session_id, std::string_view(&byte, 1));
}

VoidResult CommandExecutor::write(const std::string& session_id, std::string_view bytes) {
  return pty_manager_->write(session_id, bytes);
}

VoidResult CommandExecutor::resize(const std::string& session_id, std::uint16_t cols,
                                   std::uint16_t rows) {
  return pty_manager_->resize(session_id, cols, rows);
}

VoidResult CommandExecutor::close(const std::string& session_id) {
  return pty_manager_->close(session_id);
}

}  // namespace zv
