// The database file is a format other tools and later engine versions read, so its tables,
// columns, constraints and indexes are checked against the definition written out below.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "storage/sqlite.hpp"
#include "storage/storage_support.hpp"

namespace zv {
namespace {

using testing::inspect;
using testing::open_db;
using testing::TempDir;

// table|cid|column|type|notnull|default|pk, by table name and column position.
const std::vector<std::string> kColumns = {
    "agent_loops|0|id|TEXT|0||1",
    "agent_loops|1|agent_run_id|TEXT|1||0",
    "agent_loops|2|loop_index|INTEGER|1||0",
    "agent_loops|3|status|TEXT|1|'active'|0",
    "agent_loops|4|started_at|TEXT|1||0",
    "agent_loops|5|ended_at|TEXT|0||0",
    "agent_runs|0|id|TEXT|0||1",
    "agent_runs|1|thread_id|TEXT|1||0",
    "agent_runs|2|agent_name|TEXT|1||0",
    "agent_runs|3|status|TEXT|1|'active'|0",
    "agent_runs|4|started_at|TEXT|1||0",
    "agent_runs|5|ended_at|TEXT|0||0",
    "agent_runs|6|metadata|TEXT|0||0",
    "agent_runs|7|environment_id|TEXT|0||0",
    "anchor_tree_refs|0|id|TEXT|0||1",
    "anchor_tree_refs|1|tree_hash|TEXT|1||0",
    "anchor_tree_refs|2|thread_id|TEXT|1||0",
    "anchor_tree_refs|3|environment_id|TEXT|1||0",
    "anchor_tree_refs|4|is_materialized|INTEGER|1|0|0",
    "anchor_tree_refs|5|created_at|TEXT|1||0",
    "anchor_tree_refs|6|registered_at|TEXT|0||0",
    "anchor_tree_refs|7|registered_by|TEXT|0||0",
    "anchor_tree_refs|8|status|TEXT|1|'active'|0",
    "anchor_tree_refs|9|spawn_count|INTEGER|1|0|0",
    "anchor_tree_refs|10|last_spawn_at|TEXT|0||0",
    "anchor_tree_refs|11|metadata|TEXT|0||0",
    "change_sets|0|id|TEXT|0||1",
    "change_sets|1|mutation_window_id|TEXT|1||0",
    "change_sets|2|file_path|TEXT|1||0",
    "change_sets|3|operation|TEXT|1||0",
    "change_sets|4|content_before|TEXT|0||0",
    "change_sets|5|content_after|TEXT|0||0",
    "change_sets|6|diff|TEXT|0||0",
    "change_sets|7|created_at|TEXT|1||0",
    "commits|0|id|TEXT|0||1",
    "commits|1|commit_hash|TEXT|1||0",
    "commits|2|tree_hash|TEXT|1||0",
    "commits|3|thread_id|TEXT|1||0",
    "commits|4|parent_commit_id|TEXT|0||0",
    "commits|5|message|TEXT|1||0",
    "commits|6|notes|TEXT|0||0",
    "commits|7|environment_id|TEXT|1||0",
    "commits|8|main_repo_commit_hash|TEXT|0||0",
    "commits|9|created_at|TEXT|1||0",
    "environments|0|id|TEXT|0||1",
    "environments|1|name|TEXT|1||0",
    "environments|2|mode|TEXT|1|'local'|0",
    "environments|3|parent_environment_id|TEXT|0||0",
    "environments|4|created_at|TEXT|1||0",
    "environments|5|updated_at|TEXT|1||0",
    "environments|6|status|TEXT|1|'active'|0",
    "environments|7|metadata|TEXT|0||0",
    "execution_logs|0|id|TEXT|0||1",
    "execution_logs|1|execution_id|TEXT|1||0",
    "execution_logs|2|log_type|TEXT|1||0",
    "execution_logs|3|content|TEXT|1||0",
    "execution_logs|4|timestamp|TEXT|1||0",
    "execution_queue|0|id|TEXT|0||1",
    "execution_queue|1|task_type|TEXT|1||0",
    "execution_queue|2|priority|INTEGER|1||0",
    "execution_queue|3|command|TEXT|0||0",
    "execution_queue|4|context|TEXT|1||0",
    "execution_queue|5|status|TEXT|1|'pending'|0",
    "execution_queue|6|created_at|TEXT|1||0",
    "execution_queue|7|started_at|TEXT|0||0",
    "execution_queue|8|completed_at|TEXT|0||0",
    "execution_traces|0|id|TEXT|0||1",
    "execution_traces|1|execution_id|TEXT|1||0",
    "execution_traces|2|thread_id|TEXT|1||0",
    "execution_traces|3|environment_id|TEXT|1||0",
    "execution_traces|4|started_at|TEXT|1||0",
    "execution_traces|5|ended_at|TEXT|0||0",
    "execution_traces|6|status|TEXT|1|'active'|0",
    "execution_traces|7|trace_data|TEXT|0||0",
    "mutation_windows|0|id|TEXT|0||1",
    "mutation_windows|1|execution_id|TEXT|1||0",
    "mutation_windows|2|snapshot_before|TEXT|1||0",
    "mutation_windows|3|snapshot_after|TEXT|0||0",
    "mutation_windows|4|confidence|TEXT|1|'high'|0",
    "mutation_windows|5|started_at|TEXT|1||0",
    "mutation_windows|6|ended_at|TEXT|0||0",
    "mutation_windows|7|agent_run_id|TEXT|1||0",
    "mutation_windows|8|environment_id|TEXT|0||0",
    "objectives|0|id|TEXT|0||1",
    "objectives|1|description|TEXT|1||0",
    "objectives|2|status|TEXT|1|'active'|0",
    "objectives|3|created_at|TEXT|1||0",
    "objectives|4|updated_at|TEXT|1||0",
    "objectives|5|metadata|TEXT|0||0",
    "objectives|6|environment_id|TEXT|0||0",
    "pty_sessions|0|id|TEXT|0||1",
    "pty_sessions|1|execution_id|TEXT|0||0",
    "pty_sessions|2|pid|INTEGER|0||0",
    "pty_sessions|3|shell|TEXT|1||0",
    "pty_sessions|4|cwd|TEXT|1||0",
    "pty_sessions|5|cols|INTEGER|1||0",
    "pty_sessions|6|rows|INTEGER|1||0",
    "pty_sessions|7|status|TEXT|1|'active'|0",
    "pty_sessions|8|created_at|TEXT|1||0",
    "pty_sessions|9|closed_at|TEXT|0||0",
    "pty_sessions|10|exit_code|INTEGER|0||0",
    "remote_checkpoint_refs|0|id|TEXT|0||1",
    "remote_checkpoint_refs|1|tree_hash|TEXT|1||0",
    "remote_checkpoint_refs|2|base_anchor_id|TEXT|1||0",
    "remote_checkpoint_refs|3|source_environment_id|TEXT|1||0",
    "remote_checkpoint_refs|4|sequence|INTEGER|1||0",
    "remote_checkpoint_refs|5|created_at|TEXT|1||0",
    "remote_checkpoint_refs|6|ingested_at|TEXT|0||0",
    "remote_checkpoint_refs|7|metadata_blob|BLOB|0||0",
    "remote_checkpoint_refs|8|description|TEXT|0||0",
    "schema_version|0|version|INTEGER|1||0",
    "schema_version|1|applied_at|TEXT|1||0",
    "snapshot_bundle_imports|0|id|TEXT|0||1",
    "snapshot_bundle_imports|1|bundle_path|TEXT|0||0",
    "snapshot_bundle_imports|2|imported_at|TEXT|1||0",
    "snapshot_bundle_imports|3|imported_refs|TEXT|1||0",
    "snapshot_bundle_imports|4|source_environment_id|TEXT|0||0",
    "snapshot_imports|0|id|TEXT|0||1",
    "snapshot_imports|1|snapshot_id|TEXT|1||0",
    "snapshot_imports|2|remote_snapshot_ref_id|TEXT|0||0",
    "snapshot_imports|3|remote_environment_id|TEXT|0||0",
    "snapshot_imports|4|import_method|TEXT|1||0",
    "snapshot_imports|5|imported_at|TEXT|1||0",
    "snapshot_imports|6|previous_snapshot_id|TEXT|0||0",
    "snapshots|0|id|TEXT|0||1",
    "snapshots|1|tree_hash|TEXT|1||0",
    "snapshots|2|created_at|TEXT|1||0",
    "snapshots|3|agent_run_id|TEXT|0||0",
    "snapshots|4|description|TEXT|0||0",
    "snapshots|5|environment_id|TEXT|0||0",
    "snapshots|6|snapshot_type|TEXT|0|'execution'|0",
    "snapshots|7|git_ref|TEXT|0||0",
    "snapshots|8|thread_id|TEXT|0||0",
    "snapshots|9|tags|TEXT|0||0",
    "snapshots|10|deleted_at|TEXT|0||0",
    "threads|0|id|TEXT|0||1",
    "threads|1|objective_id|TEXT|1||0",
    "threads|2|name|TEXT|1||0",
    "threads|3|parent_thread_id|TEXT|0||0",
    "threads|4|status|TEXT|1|'active'|0",
    "threads|5|created_at|TEXT|1||0",
    "threads|6|updated_at|TEXT|1||0",
    "threads|7|metadata|TEXT|0||0",
    "threads|8|environment_id|TEXT|0||0",
    "trace_ingestions|0|id|TEXT|0||1",
    "trace_ingestions|1|execution_trace_id|TEXT|1||0",
    "trace_ingestions|2|checkpoint_id|TEXT|1||0",
    "trace_ingestions|3|base_anchor_id|TEXT|1||0",
    "trace_ingestions|4|source_environment_id|TEXT|1||0",
    "trace_ingestions|5|ingested_at|TEXT|1||0",
    "trace_ingestions|6|ingested_by|TEXT|0||0",
    "trace_ingestions|7|diff_summary|TEXT|0||0",
    "trace_ingestions|8|status|TEXT|1|'pending'|0",
    "trace_ingestions|9|applied_at|TEXT|0||0",
    "trace_ingestions|10|result_anchor_id|TEXT|0||0",
    "trace_records|0|id|TEXT|0||1",
    "trace_records|1|execution_trace_id|TEXT|1||0",
    "trace_records|2|operation_type|TEXT|1||0",
    "trace_records|3|timestamp|TEXT|1||0",
    "trace_records|4|file_path|TEXT|0||0",
    "trace_records|5|details|TEXT|0||0",
    "trace_records|6|tree_hash_before|TEXT|0||0",
    "trace_records|7|tree_hash_after|TEXT|0||0",
    "zevirodev_events|0|id|TEXT|0||1",
    "zevirodev_events|1|event_type|TEXT|1||0",
    "zevirodev_events|2|thread_id|TEXT|0||0",
    "zevirodev_events|3|parent_thread_id|TEXT|0||0",
    "zevirodev_events|4|environment_id|TEXT|0||0",
    "zevirodev_events|5|snapshot_id|TEXT|0||0",
    "zevirodev_events|6|agent_run_id|TEXT|0||0",
    "zevirodev_events|7|metadata|TEXT|0||0",
    "zevirodev_events|8|created_at|TEXT|1||0",
};

// table|column|referenced table|referenced column.
const std::vector<std::string> kForeignKeys = {
    "agent_loops|agent_run_id|agent_runs|id",
    "agent_runs|environment_id|environments|id",
    "agent_runs|thread_id|threads|id",
    "anchor_tree_refs|environment_id|environments|id",
    "anchor_tree_refs|thread_id|threads|id",
    "change_sets|mutation_window_id|mutation_windows|id",
    "environments|parent_environment_id|environments|id",
    "execution_traces|environment_id|environments|id",
    "execution_traces|thread_id|threads|id",
    "mutation_windows|agent_run_id|agent_runs|id",
    "mutation_windows|environment_id|environments|id",
    "objectives|environment_id|environments|id",
    "remote_checkpoint_refs|base_anchor_id|anchor_tree_refs|id",
    "remote_checkpoint_refs|source_environment_id|environments|id",
    "snapshots|agent_run_id|agent_runs|id",
    "snapshots|environment_id|environments|id",
    "threads|environment_id|environments|id",
    "threads|objective_id|objectives|id",
    "threads|parent_thread_id|threads|id",
    "trace_ingestions|base_anchor_id|anchor_tree_refs|id",
    "trace_ingestions|checkpoint_id|remote_checkpoint_refs|id",
    "trace_ingestions|execution_trace_id|execution_traces|id",
    "trace_ingestions|result_anchor_id|anchor_tree_refs|id",
    "trace_ingestions|source_environment_id|environments|id",
    "trace_records|execution_trace_id|execution_traces|id",
};

// Every created table and named index, in the order the batch creates them.
const std::vector<std::string> kStatementOrder = {
    "table|objectives",
    "table|threads",
    "table|agent_runs",
    "table|agent_loops",
    "table|snapshots",
    "table|mutation_windows",
    "table|change_sets",
    "table|execution_queue",
    "table|execution_logs",
    "table|pty_sessions",
    "table|environments",
    "table|anchor_tree_refs",
    "table|remote_checkpoint_refs",
    "table|execution_traces",
    "table|trace_records",
    "table|trace_ingestions",
    "index|idx_threads_objective",
    "index|idx_threads_parent",
    "index|idx_runs_thread",
    "index|idx_loops_run",
    "index|idx_snapshots_run",
    "index|idx_snapshots_environment",
    "index|idx_snapshots_type",
    "index|idx_windows_run",
    "index|idx_changes_window",
    "index|idx_mutation_windows_environment",
    "index|idx_queue_status",
    "index|idx_logs_execution",
    "index|idx_pty_execution",
    "index|idx_environments_mode",
    "index|idx_environments_parent",
    "index|idx_objectives_environment",
    "index|idx_threads_environment",
    "index|idx_agent_runs_environment",
    "index|idx_anchor_refs_thread",
    "index|idx_anchor_refs_environment",
    "index|idx_anchor_refs_tree_hash",
    "index|idx_checkpoint_refs_base_anchor",
    "index|idx_checkpoint_refs_source_env",
    "index|idx_checkpoint_refs_sequence",
    "index|idx_execution_traces_thread",
    "index|idx_execution_traces_environment",
    "index|idx_trace_records_execution",
    "index|idx_trace_records_file_path",
    "index|idx_trace_records_operation",
    "index|idx_trace_ingestions_checkpoint",
    "index|idx_trace_ingestions_status",
    "table|schema_version",
    "table|snapshot_imports",
    "table|snapshot_bundle_imports",
    "table|commits",
    "index|idx_snapshot_imports_snapshot",
    "index|idx_commits_thread",
    "index|idx_commits_tree_hash",
    "index|idx_snapshots_thread",
    "index|idx_snapshots_git_ref",
    "table|zevirodev_events",
    "index|idx_zevirodev_events_thread",
    "index|idx_zevirodev_events_type",
    "index|idx_zevirodev_events_created",
};

// index|table|columns.
const std::vector<std::string> kIndexes = {
    "idx_threads_objective|threads|objective_id",
    "idx_threads_parent|threads|parent_thread_id",
    "idx_runs_thread|agent_runs|thread_id",
    "idx_loops_run|agent_loops|agent_run_id",
    "idx_snapshots_run|snapshots|agent_run_id",
    "idx_snapshots_environment|snapshots|environment_id",
    "idx_snapshots_type|snapshots|snapshot_type",
    "idx_windows_run|mutation_windows|agent_run_id",
    "idx_changes_window|change_sets|mutation_window_id",
    "idx_mutation_windows_environment|mutation_windows|environment_id",
    "idx_queue_status|execution_queue|status,priority",
    "idx_logs_execution|execution_logs|execution_id",
    "idx_pty_execution|pty_sessions|execution_id",
    "idx_environments_mode|environments|mode",
    "idx_environments_parent|environments|parent_environment_id",
    "idx_objectives_environment|objectives|environment_id",
    "idx_threads_environment|threads|environment_id",
    "idx_agent_runs_environment|agent_runs|environment_id",
    "idx_anchor_refs_thread|anchor_tree_refs|thread_id",
    "idx_anchor_refs_environment|anchor_tree_refs|environment_id",
    "idx_anchor_refs_tree_hash|anchor_tree_refs|tree_hash",
    "idx_checkpoint_refs_base_anchor|remote_checkpoint_refs|base_anchor_id",
    "idx_checkpoint_refs_source_env|remote_checkpoint_refs|source_environment_id",
    "idx_checkpoint_refs_sequence|remote_checkpoint_refs|source_environment_id,sequence",
    "idx_execution_traces_thread|execution_traces|thread_id",
    "idx_execution_traces_environment|execution_traces|environment_id",
    "idx_trace_records_execution|trace_records|execution_trace_id",
    "idx_trace_records_file_path|trace_records|file_path",
    "idx_trace_records_operation|trace_records|operation_type",
    "idx_trace_ingestions_checkpoint|trace_ingestions|checkpoint_id",
    "idx_trace_ingestions_status|trace_ingestions|status",
    "idx_snapshot_imports_snapshot|snapshot_imports|snapshot_id",
    "idx_commits_thread|commits|thread_id",
    "idx_commits_tree_hash|commits|tree_hash",
    "idx_snapshots_thread|snapshots|thread_id",
    "idx_snapshots_git_ref|snapshots|git_ref",
    "idx_zevirodev_events_thread|zevirodev_events|thread_id",
    "idx_zevirodev_events_type|zevirodev_events|event_type",
    "idx_zevirodev_events_created|zevirodev_events|created_at",
};

// Opens a new file once, then reads SQLite's own catalogue through inspect, which joins the
// columns of a row with bars and shows NULL as nothing. A schema change has to be carried into the
// lists above and into the counts here; because the checks are EXPECTs, one run reports the
// mismatches in tables, columns, keys and indexes together.
TEST(Schema, FreshFileGetsEveryTableColumnKeyAndIndex) {
  TempDir dir;
  // The handle is dropped at once, because the checks concern what opening leaves in the file and
  // not the live connection.
  open_db(dir).reset();
  const auto file = dir.db_path();

  // The count also covers tables that SQLite adds by itself: an AUTOINCREMENT column, for
  // instance, would bring in sqlite_sequence and make it 22.
  EXPECT_EQ(inspect(file, "SELECT count(*) FROM sqlite_master WHERE type='table'"),
            std::vector<std::string>{"21"});
  // Automatic indexes have no SQL text in sqlite_master, so this filter leaves those made by
  // CREATE INDEX. Together with the automatic ones counted next, 39 + 21 gives 60. schema_version
  // has no primary key, which is why 21 tables yield only 20 key indexes.
  EXPECT_EQ(
      inspect(file, "SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
      std::vector<std::string>{"39"});
  // 20 primary keys and the one UNIQUE column add automatic indexes.
  EXPECT_EQ(inspect(file, "SELECT count(*) FROM sqlite_master WHERE type='index'"),
            std::vector<std::string>{"60"});

  // On a fresh file the catalogue gains a row per created object, so reading it by rowid gives the
  // order in which the statements ran.
  std::vector<std::string> order;
  for (const std::string& row :
       inspect(file, "SELECT type, name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid")) {
    order.push_back(row);
  }
  // Moving a statement fails here even if the set of objects is unchanged. The order has effects:
  // an index needs its table to exist, and it decides what is already in the file when a later
  // statement fails. Foreign keys do not constrain it, since SQLite accepts a reference to a table
  // not yet created, as objectives does with environments.
  EXPECT_EQ(order, kStatementOrder);

  EXPECT_EQ(inspect(file,
                    "SELECT m.name, p.cid, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk "
                    "FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type='table' "
                    "ORDER BY m.name, p.cid"),
            kColumns);
  EXPECT_EQ(inspect(file,
                    "SELECT m.name, f.\"from\", f.\"table\", f.\"to\" "
                    "FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
                    "WHERE m.type='table' ORDER BY 1, 2, 3"),
            kForeignKeys);
  // The inner query sorts by seqno so that the columns are joined in key order, which matters for
  // a compound index: status,priority serves a lookup by status alone, and priority,status would
  // not. The outer order is creation order, so kIndexes has to follow the index entries of
  // kStatementOrder.
  EXPECT_EQ(inspect(file,
                    "SELECT m.name, m.tbl_name, (SELECT group_concat(name, ',') FROM "
                    "(SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) "
                    "FROM sqlite_master m WHERE m.type='index' AND m.sql IS NOT NULL "
                    "ORDER BY m.rowid"),
            kIndexes);
  // Origin u marks an index that comes from a UNIQUE constraint, as opposed to pk for a primary
  // key and c for CREATE INDEX. The name ends in 2 because the automatic index of the primary key
  // on id takes number 1. The trailing 1 and 0 around the origin say unique and not partial.
  EXPECT_EQ(inspect(file,
                    "SELECT name, \"unique\", origin, partial FROM pragma_index_list('commits') "
                    "WHERE origin = 'u'"),
            std::vector<std::string>{"sqlite_autoindex_commits_2|1|u|0"});
  // No CHECK, no actions, no triggers, no STRICT or WITHOUT ROWID tables.
  EXPECT_EQ(inspect(file,
                    "SELECT count(*) FROM sqlite_master WHERE type='trigger' OR sql GLOB '*CHECK*' "
                    "OR sql GLOB '*ON DELETE*' OR sql GLOB '*ON UPDATE*' OR sql GLOB '*STRICT*' "
                    "OR sql GLOB '*WITHOUT ROWID*'"),
            std::vector<std::string>{"0"});

  // WAL mode is recorded in the database file itself, so a separate connection sees it after the
  // first one has closed.
  EXPECT_EQ(inspect(file, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Opening creates the version table but puts no row in it, so a reader must expect it to be
  // empty.
  EXPECT_EQ(inspect(file, "SELECT count(*) FROM schema_version"), std::vector<std::string>{"0"});
}

// Opening runs against a file that already has the schema and one row. The second open has to
// succeed, leave the catalogue as it was and keep the row, so a statement added to the batch must
// tolerate an object that already exists.
TEST(Schema, ReopeningKeepsRowsAndChangesNothing) {
  TempDir dir;
  {
    // The handle lives in its own block, so it is released before the file is inspected and opened
    // again.
    auto db = open_db(dir);
    ASSERT_TRUE(db);
    auto inserted = db->call([](db::Connection& c) {
      // The six values bind to the six placeholders in column order. The last one, nullptr, is for
      // metadata, which is nullable; the other five columns named here are id and columns declared
      // NOT NULL.
      return db::execute(c,
                         "INSERT INTO objectives (id, description, status, created_at, "
                         "updated_at, metadata) VALUES (?, ?, ?, ?, ?, ?)",
                         "o1", "first", "active", "2024-05-01T10:00:00+00:00",
                         "2024-05-01T10:00:00+00:00", nullptr);
    });
    // Without the row, the check at the end would have nothing to find, so a failed insert stops
    // the test here with its own message.
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  // The sql column holds the text of the CREATE statements, so the comparison catches an altered
  // definition as well as an object added, removed or moved.
  const std::string schema_sql = "SELECT type, name, sql FROM sqlite_master ORDER BY rowid";
  const auto before = inspect(dir.db_path(), schema_sql);

  open_db(dir).reset();
  // A second open that failed midway could still leave the catalogue unchanged, so this shows only
  // that nothing was altered, not that the open went through.
  EXPECT_EQ(inspect(dir.db_path(), schema_sql), before);
  EXPECT_EQ(inspect(dir.db_path(), "SELECT id, description FROM objectives"),
            std::vector<std::string>{"o1|first"});
}

// Two commits may not share a commit_hash. The rows get different ids, so the primary key cannot
// be what refuses the second one.
TEST(Schema, RepeatedCommitHashIsRefused) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  // Only the id varies between calls; the hash stays "abc", which sets up the clash. No thread t1
  // or environment e1 exists, and none is needed: commits declares no foreign keys, as
  // kForeignKeys shows.
  auto insert = [&db](const char* id) {
    return db->call([id](db::Connection& c) {
      return db::execute(c,
                         "INSERT INTO commits (id, commit_hash, tree_hash, thread_id, message, "
                         "environment_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                         id, "abc", "tree", "t1", "m", "e1", "2024-05-01T10:00:00+00:00");
    });
  };
  // The first insert has to succeed, or the refusal of the second would not prove a clash between
  // the two.
  ASSERT_TRUE(insert("c1"));
  auto again = insert("c2");
  ASSERT_FALSE(again);
  // Searches within the text because the display form wraps SQLite's message. Naming
  // commits.commit_hash ties the refusal to that column; a clash of ids would name commits.id.
  EXPECT_NE(again.error().display().find("UNIQUE constraint failed: commits.commit_hash"),
            std::string::npos)
      << again.error().display();
}

// Opening does not add columns to a table that is already there. The old snapshots table is kept
// as it is, and the batch runs on until idx_snapshots_git_ref asks for a column the table lacks.
// What ran before that point is not rolled back, so a failed open leaves a partly built file.
TEST(Schema, ExistingTableLackingAnIndexedColumnFailsTheOpenMidway) {
  TempDir dir;
  // git_ref is the one column left out. The others that snapshots indexes use, namely
  // agent_run_id, environment_id, snapshot_type and thread_id, must be present, since those
  // indexes are created earlier and would otherwise fail first.
  ASSERT_EQ(testing::exec_outside(dir.db_path(),
                                  "CREATE TABLE snapshots (id TEXT PRIMARY KEY, tree_hash TEXT "
                                  "NOT NULL, created_at TEXT NOT NULL, agent_run_id TEXT, "
                                  "description TEXT, environment_id TEXT, snapshot_type TEXT, "
                                  "thread_id TEXT, tags TEXT, deleted_at TEXT);"),
            "");

  // Calls create_shared_db directly because the error itself is wanted here.
  auto db = sqlite::create_shared_db(dir.db_path(), false);
  ASSERT_FALSE(db);
  // A failed open has the kind AsyncSqlite, unlike a failed repository statement, which reports
  // Sqlite.
  EXPECT_EQ(db.error().kind(), ZevirodevError::Kind::AsyncSqlite);
  // The message names the missing column, which tells this failure apart from one in another
  // statement of the batch.
  EXPECT_NE(db.error().display().find("git_ref"), std::string::npos) << db.error().display();

  // The statements before the failing index stay; the ones after it never ran.
  EXPECT_EQ(inspect(dir.db_path(), "SELECT count(*) FROM sqlite_master WHERE name='commits'"),
            std::vector<std::string>{"1"});
  // zevirodev_events comes directly after the failing index in kStatementOrder, and commits is the
  // last table before it, so the two counts pin down where the batch stopped.
  EXPECT_EQ(
      inspect(dir.db_path(), "SELECT count(*) FROM sqlite_master WHERE name='zevirodev_events'"),
      std::vector<std::string>{"0"});
}

// A file with foreign content and a path in a missing directory fail at different stages, yet both
// reach the caller with the same kind and code, and only the message differs.
TEST(Schema, OpenFailuresAreAsyncSqliteErrorsWithSqlitesMessage) {
  // The stream that writes the text below is a temporary, so it is flushed and closed before the
  // file is opened as a database.
  TempDir dir;
  { std::ofstream(dir.db_path()) << "not a database"; }
  struct Case {
    std::filesystem::path path;
    const char* message;
  };
  // SQLite does not read a file when opening it, so the bad header shows up only at the first
  // access. In the second case it would create a missing file but not a missing directory, and
  // create_shared_db does not create one either.
  const Case cases[] = {
      {dir.db_path(), "file is not a database"},
      {dir.path() / "missing" / "zevirodev.db", "unable to open database file"},
  };
  for (const auto& c : cases) {
    auto db = sqlite::create_shared_db(c.path, false);
    // The path is printed on failure because both cases run through the same lines.
    ASSERT_FALSE(db) << c.path;
    EXPECT_EQ(db.error().kind(), ZevirodevError::Kind::AsyncSqlite);
    EXPECT_EQ(db.error().code(), -32002);
    // The whole text is compared, including the quotes around SQLite's message: the first case
    // must read AsyncDb error: Sqlite("file is not a database"). Changing the wrapper's wording
    // breaks this check even if the cause is still reported.
    EXPECT_EQ(db.error().display(), std::string("AsyncDb error: Sqlite(\"") + c.message + "\")");
  }
}

}  // namespace
}  // namespace zv
