// The engine: every service built once from the configuration and shared by reference counting,
// the JSON-RPC server wired to the method groups, and the run that serves until the input ends.
#pragma once

#include <filesystem>
#include <memory>

#include "cli.hpp"
#include "config.hpp"
#include "error.hpp"
#include "process/unique_fd.hpp"
#include "pty/pty_event.hpp"
#include "rpc/server.hpp"

namespace zv {

class AsyncDb;
class PtyManager;
class MutationSlot;
class ExecutionQueue;
class SnapshotManager;
class EngineBuilder;

class Engine {
 public:
  // A builder holding Config::defaults().
  static EngineBuilder builder();

  Engine(Engine&&) = default;
  Engine& operator=(Engine&&) = delete;
  ~Engine();

  // Writes the start lines, starts the PTY event forwarder, serves until the input ends, then
  // releases the engine in field order. Returns the server's error, if any.
  VoidResult run() &&;

  const Config& config() const { return config_; }

 private:
  friend class EngineBuilder;
  Engine() = default;
  // Releases the fields in declaration order (C++ alone would do the reverse).
  void release();

  Config config_;
  std::shared_ptr<AsyncDb> db_;
  std::unique_ptr<RpcServer> server_;
  std::shared_ptr<PtyManager> pty_manager_;
  std::shared_ptr<MutationSlot> mutation_slot_;
  std::shared_ptr<ExecutionQueue> execution_queue_;
  std::shared_ptr<NotificationChannel> notification_tx_;
  std::shared_ptr<PtyEventChannel> pty_event_rx_;  // null once run() has taken it
  // Kept for its stat cache, saved to the data directory once the input ends.
  std::shared_ptr<SnapshotManager> snapshot_manager_;
  // The data directory as checked at the start, and its lock, held for the engine's whole life
  // and released last.
  std::shared_ptr<const DataDirectory> data_dir_;
  UniqueFd data_dir_lock_;
};

class EngineBuilder {
 public:
  EngineBuilder() : config_(Config::defaults()) {}

  // The builder with its config replaced by Config::with_workspace(path).
  EngineBuilder workspace(const std::filesystem::path& path) &&;

  Config& config() { return config_; }

  // Builds every service in the fixed order; the first failure is returned and what was built
  // before it is released.
  Result<Engine> build() &&;

 private:
  Config config_;
};

// The start-up body after parsing: resolve the workspace, configure, build and run.
VoidResult run_from_args(const Args& args);

}  // namespace zv
