#include "engine.hpp"

#include <thread>

#include "domains/snapshot_domain.hpp"
#include "engine_lock.hpp"
#include "execution/command_executor.hpp"
#include "execution/queue.hpp"
#include "fs/fs_operations.hpp"
#include "logging.hpp"
#include "mutation/slot.hpp"
#include "mutation/window_manager.hpp"
#include "pty/pty_manager.hpp"
#include "rpc/handler.hpp"
#include "rpc/pty_forwarder.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "shadow_git/unpack_recovery.hpp"
#include "storage/sqlite.hpp"
#include "trace/own_environment.hpp"
#include "trace/trace_recorder.hpp"

namespace zv {

namespace {
constexpr const char* kLogTarget = "ostrel_zevirodev";
}

EngineBuilder Engine::builder() { return EngineBuilder(); }

EngineBuilder EngineBuilder::workspace(const std::filesystem::path& path) && {
  config_ = Config::with_workspace(path);
  return std::move(*this);
}

Result<Engine> EngineBuilder::build() && {
  const Config& config = config_;

  // 1. The data directory with shadow/ and archives/, each taken only by its rules. From here on
  //    everything in it is reached through the folder checked or by its real path.
  auto data_dir = std::make_shared<const DataDirectory>(ZV_TRY(config.ensure_directories()));
  //    Then the one-engine lock, before anything is opened in the data directory.
  UniqueFd data_dir_lock = ZV_TRY(lock_data_directory(*data_dir, config.data_dir));
  //    The database and its companions must be the engine's own files: refused here, before
  //    anything else runs, and SQLite is told not to follow a link below, on a path with none.
  const std::string db_name(kDatabaseFile);
  for (const std::string& name :
       {db_name, db_name + "-wal", db_name + "-shm", db_name + "-journal"}) {
    ZV_TRY(data_dir->refuse_foreign_file_at(name));
  }
  // 2. Logging.
  logging::init_logging(config.log_level);
  //    An import that a killed engine left part done is put back before anything else runs.
  const JournalPlace journal = ZV_TRY(JournalPlace::in(*data_dir));
  if (auto recovered = put_back_killed_unpack(journal, config.workspace, data_dir->origin);
      !recovered) {
    logging::warn(kLogTarget, unusable_journal_message(journal.path, recovered.error()));
  } else if (*recovered) {
    logging::warn(kLogTarget, recovery_message(**recovered));
  }
  // 3. The database thread, its settings and the schema.
  std::shared_ptr<AsyncDb> db =
      ZV_TRY(sqlite::create_shared_db(data_dir->path_of(kDatabaseFile), config.remote));
  // 4. The shadow repository.
  ShadowRepository shadow = ZV_TRY(ShadowRepository::init(data_dir->path_of(kShadowFolder)));
  // 5. The snapshot manager, on a copy of the repository handle. The data directory is left out
  //    of snapshots by the folder checked; fs_delete keeps the road to it by the path as given,
  //    which the next start takes again.
  auto snapshot_manager = std::make_shared<SnapshotManager>(shadow, config.workspace,
                                                            data_dir->real_path, config.data_dir);
  //    With what the engine before this one saved of its stat cache, so that the first
  //    snapshot or restore need not read every file.
  snapshot_manager->load_stat_cache(data_dir->path_of(kStatCacheFile));
  // 6. The mutation slot.
  std::shared_ptr<MutationSlot> mutation_slot = slot::create_shared_slot(config.max_slot_ms);
  // 7. The mutation window manager.
  auto window_manager = std::make_shared<MutationWindowManager>(db);
  // 8. The execution queue.
  std::shared_ptr<ExecutionQueue> execution_queue = queue::create_shared_queue();
  // 9. The PTY manager, with its own defaults.
  auto pty_manager = std::make_shared<PtyManager>();
  // 10. The trace recorder, after registering the engine's own environment: without that row
  //     no trace could open while foreign keys are enforced. Registering is as advisory as
  //     recording.
  (void)register_own_environment(*db, config.environment_id, config.remote);
  auto trace_recorder = std::make_shared<TraceRecorder>(db, config.environment_id);
  // 11. The file operations.
  auto fs_operations = std::make_shared<FsOperations>(
      config.workspace, db, mutation_slot, window_manager, snapshot_manager, trace_recorder);
  // 12. The command executor. It reaches the database only through the window manager and
  //     sends no events itself (the PTY manager's readers do), so it holds neither.
  auto command_executor = std::make_shared<CommandExecutor>(
      pty_manager, mutation_slot, execution_queue, window_manager, snapshot_manager,
      config.workspace.string(), trace_recorder);

  // 13. The five method groups that are always present (one block per group).
  // -- FsMethods (file operations)
  auto fs_methods = std::make_shared<const FsMethods>(fs_operations);
  // -- CommandMethods (command executor, PTY manager)
  auto command_methods = std::make_shared<const CommandMethods>(command_executor, pty_manager);
  // -- QueueMethods (queue, slot)
  auto queue_methods = std::make_shared<const QueueMethods>(execution_queue, mutation_slot);
  // -- TimelineMethods (snapshot manager, db)
  auto timeline_methods = std::make_shared<const TimelineMethods>(snapshot_manager, db);
  // -- ZevirodevMethods (db, trace recorder)
  auto zevirodev_methods = std::make_shared<const ZevirodevMethods>(db, trace_recorder);

  // 14. The dispatcher, without its optional groups.
  RpcHandler handler(fs_methods, command_methods, queue_methods, timeline_methods,
                     zevirodev_methods);
  // 15. -- TraceMethods (db)
  auto trace_methods = std::make_shared<const TraceMethods>(db);
  handler = RpcHandler::with_trace_methods(std::move(handler), trace_methods);
  // 16. -- SnapshotDomain(workspace, environment id, archives path, snapshot manager, shadow
  //     repository shared, db, trace recorder, committer e-mail, data directory), then
  //     SnapshotMethods on it.
  auto snapshot_domain = std::make_shared<const SnapshotDomain>(
      snapshot_manager, std::make_shared<ShadowRepository>(shadow), db, config.workspace,
      config.environment_id, trace_recorder, data_dir->path_of(kArchivesFolder),
      config.committer_email, data_dir);
  auto snapshot_methods = std::make_shared<const SnapshotMethods>(snapshot_domain);
  handler = RpcHandler::with_snapshot_methods(std::move(handler), snapshot_methods);

  // 17. The server.
  auto server = std::make_unique<RpcServer>(std::make_shared<const RpcHandler>(std::move(handler)));

  // 18-19. The engine.
  Engine engine;
  engine.config_ = std::move(config_);
  engine.db_ = std::move(db);
  engine.notification_tx_ = server->notification_sender();
  engine.server_ = std::move(server);
  engine.pty_event_rx_ = pty_manager->take_event_receiver();
  engine.pty_manager_ = std::move(pty_manager);
  engine.mutation_slot_ = std::move(mutation_slot);
  engine.execution_queue_ = std::move(execution_queue);
  engine.snapshot_manager_ = std::move(snapshot_manager);
  engine.data_dir_ = std::move(data_dir);
  engine.data_dir_lock_ = std::move(data_dir_lock);
  return engine;
}

Engine::~Engine() { release(); }

void Engine::release() {
  db_.reset();
  server_.reset();
  pty_manager_.reset();
  mutation_slot_.reset();
  execution_queue_.reset();
  notification_tx_.reset();
  pty_event_rx_.reset();
  snapshot_manager_.reset();
}

VoidResult Engine::run() && {
  logging::info(kLogTarget, "Starting Ostrel Zevirodev Engine");
  logging::info(kLogTarget, "Workspace: " + debug_quote(config_.workspace.string()));
  logging::info(kLogTarget, "Data dir: " + debug_quote(config_.data_dir.string()));

  if (auto events = std::move(pty_event_rx_)) {
    // Detached on purpose: it ends when either channel closes, and the process may exit while
    // it still waits. It holds the two channels only, never a service.
    std::thread(forward_pty_events, std::move(events), notification_tx_).detach();
  }
  VoidResult outcome = server_->run();
  // A clean stop: the next engine starts from what this one's stat cache trusts. A killed
  // engine leaves the file of an earlier stop, whose entries are as sound (only fewer).
  if (auto saved = snapshot_manager_ && data_dir_
                       ? snapshot_manager_->save_stat_cache(data_dir_->path_of(kStatCacheFile))
                       : VoidResult{};
      !saved) {
    logging::warn(kLogTarget, "Could not save the stat cache: " + saved.error().display());
  }
  release();
  return outcome;
}

VoidResult run_from_args(const Args& args) {
  std::filesystem::path workspace = ZV_TRY(resolve_workspace(args.workspace));
  EngineBuilder builder = Engine::builder().workspace(workspace);
  builder.config() = config_from_args(args, workspace);
  Engine engine = ZV_TRY(std::move(builder).build());
  return std::move(engine).run();
}

}  // namespace zv
