/*
 * Holds the database layout as one SQL script and runs it on a connection. Every CREATE says IF
 * NOT EXISTS, so running it again leaves existing tables, indexes and rows as they are. For the
 * same reason, editing a column here changes new databases but not a table that already exists,
 * which needs its own ALTER or rebuild. The repositories spell out table and column names in their
 * SQL strings, so a rename here shows up when their statements run, not when they compile.
 */
#include "storage/schema.hpp"

namespace zv::schema {

// SQLite accepts a foreign key to a table created later, as `objectives` does with `environments`,
// but an index needs its table first. Links in `commits`, `snapshot_imports` and
// `zevirodev_events` are plain columns without foreign keys, so the database accepts ids there
// that match no row. Column defaults apply when an INSERT omits the column, not when it passes
// NULL. The tables must keep their implicit `rowid`: the batch lists use it to break ties, and
// WITHOUT ROWID would make those queries fail.
const char* const kSchemaSql = R"SQL(
-- Ostrel Zevirodev Engine - Database Schema
-- Single consolidated schema for all tables, indexes, and constraints.

CREATE TABLE IF NOT EXISTS objectives (
    id TEXT PRIMARY KEY,
    description TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    metadata TEXT,
    environment_id TEXT REFERENCES environments(id)
);

CREATE TABLE IF NOT EXISTS threads (
    id TEXT PRIMARY KEY,
    objective_id TEXT NOT NULL,
    name TEXT NOT NULL,
    parent_thread_id TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    metadata TEXT,
    environment_id TEXT REFERENCES environments(id),
    FOREIGN KEY (objective_id) REFERENCES objectives(id),
    FOREIGN KEY (parent_thread_id) REFERENCES threads(id)
);

CREATE TABLE IF NOT EXISTS agent_runs (
    id TEXT PRIMARY KEY,
    thread_id TEXT NOT NULL,
    agent_name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    started_at TEXT NOT NULL,
    ended_at TEXT,
    metadata TEXT,
    environment_id TEXT REFERENCES environments(id),
    FOREIGN KEY (thread_id) REFERENCES threads(id)
);

CREATE TABLE IF NOT EXISTS agent_loops (
    id TEXT PRIMARY KEY,
    agent_run_id TEXT NOT NULL,
    loop_index INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    started_at TEXT NOT NULL,
    ended_at TEXT,
    FOREIGN KEY (agent_run_id) REFERENCES agent_runs(id)
);

-- snapshot_type: 'execution', 'anchor', 'checkpoint'
CREATE TABLE IF NOT EXISTS snapshots (
    id TEXT PRIMARY KEY,
    tree_hash TEXT NOT NULL,
    created_at TEXT NOT NULL,
    agent_run_id TEXT,
    description TEXT,
    environment_id TEXT REFERENCES environments(id),
    snapshot_type TEXT DEFAULT 'execution',
    git_ref TEXT,
    thread_id TEXT,
    tags TEXT,
    deleted_at TEXT,
    FOREIGN KEY (agent_run_id) REFERENCES agent_runs(id)
);

CREATE TABLE IF NOT EXISTS mutation_windows (
    id TEXT PRIMARY KEY,
    execution_id TEXT NOT NULL,
    snapshot_before TEXT NOT NULL,
    snapshot_after TEXT,
    confidence TEXT NOT NULL DEFAULT 'high',
    started_at TEXT NOT NULL,
    ended_at TEXT,
    agent_run_id TEXT NOT NULL,
    environment_id TEXT REFERENCES environments(id),
    FOREIGN KEY (agent_run_id) REFERENCES agent_runs(id)
);

CREATE TABLE IF NOT EXISTS change_sets (
    id TEXT PRIMARY KEY,
    mutation_window_id TEXT NOT NULL,
    file_path TEXT NOT NULL,
    operation TEXT NOT NULL,
    content_before TEXT,
    content_after TEXT,
    diff TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (mutation_window_id) REFERENCES mutation_windows(id)
);

CREATE TABLE IF NOT EXISTS execution_queue (
    id TEXT PRIMARY KEY,
    task_type TEXT NOT NULL,
    priority INTEGER NOT NULL,
    command TEXT,
    context TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    created_at TEXT NOT NULL,
    started_at TEXT,
    completed_at TEXT
);

CREATE TABLE IF NOT EXISTS execution_logs (
    id TEXT PRIMARY KEY,
    execution_id TEXT NOT NULL,
    log_type TEXT NOT NULL,
    content TEXT NOT NULL,
    timestamp TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS pty_sessions (
    id TEXT PRIMARY KEY,
    execution_id TEXT,
    pid INTEGER,
    shell TEXT NOT NULL,
    cwd TEXT NOT NULL,
    cols INTEGER NOT NULL,
    rows INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    closed_at TEXT,
    exit_code INTEGER
);

-- mode: 'local' or 'remote'
CREATE TABLE IF NOT EXISTS environments (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    mode TEXT NOT NULL DEFAULT 'local',
    parent_environment_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    metadata TEXT,
    FOREIGN KEY (parent_environment_id) REFERENCES environments(id)
);

-- status: 'active', 'revoked'
CREATE TABLE IF NOT EXISTS anchor_tree_refs (
    id TEXT PRIMARY KEY,
    tree_hash TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    environment_id TEXT NOT NULL,
    is_materialized INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    registered_at TEXT,
    registered_by TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    spawn_count INTEGER NOT NULL DEFAULT 0,
    last_spawn_at TEXT,
    metadata TEXT,
    FOREIGN KEY (thread_id) REFERENCES threads(id),
    FOREIGN KEY (environment_id) REFERENCES environments(id)
);

CREATE TABLE IF NOT EXISTS remote_checkpoint_refs (
    id TEXT PRIMARY KEY,
    tree_hash TEXT NOT NULL,
    base_anchor_id TEXT NOT NULL,
    source_environment_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    ingested_at TEXT,
    metadata_blob BLOB,
    description TEXT,
    FOREIGN KEY (base_anchor_id) REFERENCES anchor_tree_refs(id),
    FOREIGN KEY (source_environment_id) REFERENCES environments(id)
);

-- status: 'active', 'completed', 'failed'
CREATE TABLE IF NOT EXISTS execution_traces (
    id TEXT PRIMARY KEY,
    execution_id TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    environment_id TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    trace_data TEXT,
    FOREIGN KEY (thread_id) REFERENCES threads(id),
    FOREIGN KEY (environment_id) REFERENCES environments(id)
);

-- operation_type: 'fs_write', 'execute_command', and others; details: JSON blob
CREATE TABLE IF NOT EXISTS trace_records (
    id TEXT PRIMARY KEY,
    execution_trace_id TEXT NOT NULL,
    operation_type TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    file_path TEXT,
    details TEXT,
    tree_hash_before TEXT,
    tree_hash_after TEXT,
    FOREIGN KEY (execution_trace_id) REFERENCES execution_traces(id)
);

-- diff_summary: JSON summary of changes; status: 'pending', 'applied', 'rejected'
CREATE TABLE IF NOT EXISTS trace_ingestions (
    id TEXT PRIMARY KEY,
    execution_trace_id TEXT NOT NULL,
    checkpoint_id TEXT NOT NULL,
    base_anchor_id TEXT NOT NULL,
    source_environment_id TEXT NOT NULL,
    ingested_at TEXT NOT NULL,
    ingested_by TEXT,
    diff_summary TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    applied_at TEXT,
    result_anchor_id TEXT,
    FOREIGN KEY (execution_trace_id) REFERENCES execution_traces(id),
    FOREIGN KEY (checkpoint_id) REFERENCES remote_checkpoint_refs(id),
    FOREIGN KEY (base_anchor_id) REFERENCES anchor_tree_refs(id),
    FOREIGN KEY (source_environment_id) REFERENCES environments(id),
    FOREIGN KEY (result_anchor_id) REFERENCES anchor_tree_refs(id)
);

CREATE INDEX IF NOT EXISTS idx_threads_objective ON threads(objective_id);
CREATE INDEX IF NOT EXISTS idx_threads_parent ON threads(parent_thread_id);
CREATE INDEX IF NOT EXISTS idx_runs_thread ON agent_runs(thread_id);
CREATE INDEX IF NOT EXISTS idx_loops_run ON agent_loops(agent_run_id);
CREATE INDEX IF NOT EXISTS idx_snapshots_run ON snapshots(agent_run_id);
CREATE INDEX IF NOT EXISTS idx_snapshots_environment ON snapshots(environment_id);
CREATE INDEX IF NOT EXISTS idx_snapshots_type ON snapshots(snapshot_type);
CREATE INDEX IF NOT EXISTS idx_windows_run ON mutation_windows(agent_run_id);
CREATE INDEX IF NOT EXISTS idx_changes_window ON change_sets(mutation_window_id);
CREATE INDEX IF NOT EXISTS idx_mutation_windows_environment ON mutation_windows(environment_id);
CREATE INDEX IF NOT EXISTS idx_queue_status ON execution_queue(status, priority);
CREATE INDEX IF NOT EXISTS idx_logs_execution ON execution_logs(execution_id);
CREATE INDEX IF NOT EXISTS idx_pty_execution ON pty_sessions(execution_id);
CREATE INDEX IF NOT EXISTS idx_environments_mode ON environments(mode);
CREATE INDEX IF NOT EXISTS idx_environments_parent ON environments(parent_environment_id);
CREATE INDEX IF NOT EXISTS idx_objectives_environment ON objectives(environment_id);
CREATE INDEX IF NOT EXISTS idx_threads_environment ON threads(environment_id);
CREATE INDEX IF NOT EXISTS idx_agent_runs_environment ON agent_runs(environment_id);
CREATE INDEX IF NOT EXISTS idx_anchor_refs_thread ON anchor_tree_refs(thread_id);
CREATE INDEX IF NOT EXISTS idx_anchor_refs_environment ON anchor_tree_refs(environment_id);
CREATE INDEX IF NOT EXISTS idx_anchor_refs_tree_hash ON anchor_tree_refs(tree_hash);
CREATE INDEX IF NOT EXISTS idx_checkpoint_refs_base_anchor ON remote_checkpoint_refs(base_anchor_id);
CREATE INDEX IF NOT EXISTS idx_checkpoint_refs_source_env ON remote_checkpoint_refs(source_environment_id);
CREATE INDEX IF NOT EXISTS idx_checkpoint_refs_sequence ON remote_checkpoint_refs(source_environment_id, sequence);
CREATE INDEX IF NOT EXISTS idx_execution_traces_thread ON execution_traces(thread_id);
CREATE INDEX IF NOT EXISTS idx_execution_traces_environment ON execution_traces(environment_id);
CREATE INDEX IF NOT EXISTS idx_trace_records_execution ON trace_records(execution_trace_id);
CREATE INDEX IF NOT EXISTS idx_trace_records_file_path ON trace_records(file_path);
CREATE INDEX IF NOT EXISTS idx_trace_records_operation ON trace_records(operation_type);
CREATE INDEX IF NOT EXISTS idx_trace_ingestions_checkpoint ON trace_ingestions(checkpoint_id);
CREATE INDEX IF NOT EXISTS idx_trace_ingestions_status ON trace_ingestions(status);

CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER NOT NULL,
    applied_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS snapshot_imports (
    id TEXT PRIMARY KEY,
    snapshot_id TEXT NOT NULL,
    remote_snapshot_ref_id TEXT,
    remote_environment_id TEXT,
    import_method TEXT NOT NULL,
    imported_at TEXT NOT NULL,
    previous_snapshot_id TEXT
);

CREATE TABLE IF NOT EXISTS snapshot_bundle_imports (
    id TEXT PRIMARY KEY,
    bundle_path TEXT,
    imported_at TEXT NOT NULL,
    imported_refs TEXT NOT NULL,
    source_environment_id TEXT
);

CREATE TABLE IF NOT EXISTS commits (
    id TEXT PRIMARY KEY,
    commit_hash TEXT NOT NULL UNIQUE,
    tree_hash TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    parent_commit_id TEXT,
    message TEXT NOT NULL,
    notes TEXT,
    environment_id TEXT NOT NULL,
    main_repo_commit_hash TEXT,
    created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_snapshot_imports_snapshot ON snapshot_imports(snapshot_id);
CREATE INDEX IF NOT EXISTS idx_commits_thread ON commits(thread_id);
CREATE INDEX IF NOT EXISTS idx_commits_tree_hash ON commits(tree_hash);
CREATE INDEX IF NOT EXISTS idx_snapshots_thread ON snapshots(thread_id);
CREATE INDEX IF NOT EXISTS idx_snapshots_git_ref ON snapshots(git_ref);

-- event_type: 'environment_created', 'environment_merged', 'thread_forked'; metadata: JSON blob for extra data
CREATE TABLE IF NOT EXISTS zevirodev_events (
    id TEXT PRIMARY KEY,
    event_type TEXT NOT NULL,
    thread_id TEXT,
    parent_thread_id TEXT,
    environment_id TEXT,
    snapshot_id TEXT,
    agent_run_id TEXT,
    metadata TEXT,
    created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_zevirodev_events_thread ON zevirodev_events(thread_id);
CREATE INDEX IF NOT EXISTS idx_zevirodev_events_type ON zevirodev_events(event_type);
CREATE INDEX IF NOT EXISTS idx_zevirodev_events_created ON zevirodev_events(created_at);
)SQL";

// Runs the whole script in order through one batch call. No savepoint is opened here, so a caller
// that needs all or nothing should hold one around the call; SQLite can roll back CREATE
// statements like other writes. If a run stops partway, a later one skips what already exists and
// creates the rest. The script creates `schema_version` but puts no row in it, so recording a
// version is left to the caller.
Result<void> initialize_schema_raw(db::Connection conn) { return conn.exec_batch(kSchemaSql); }

}  // namespace zv::schema
