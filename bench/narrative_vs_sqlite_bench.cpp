// The unified bundle's narrative data side by side with the sqlite3 program on the same 100,000
// rows, interleaved round by round:
//  - exportUnifiedBundle of a one-file snapshot against `sqlite3 -json` of the six tables that
//    hold the rows, piped through `gzip -6`;
//  - importUnifiedBundle of that archive into a new engine against sqlite3 running the same rows
//    as INSERT statements in one transaction into a new database of the same schema.
// Reports the medians of both sides and engine / sqlite3; iteration time is the engine's. The
// results are checked equal once: the exported lists against the source's rows, and every
// imported table against the anchor's, column for column.
//
// History (in six tables): 5,000 runs, each with one completed trace of 8 records (as rows and in
// its trace data), 4 snapshots and 2 mutation windows of 2 change sets; 10 threads of one
// objective beside them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git_side_by_side.hpp"
#include "json/record.hpp"
#include "snapshot_engine.hpp"
#include "storage/sqlite.hpp"
#include "trace/own_environment.hpp"
#include "trace/zevirodev_bundle.hpp"

namespace {

namespace fs = std::filesystem;
using zv::bench::Interleaved;
using zv::bench::shell;

// These counts give the 100,000 rows: 5,000 runs, 5,000 traces, 5,000 × 8 = 40,000 records, 5,000
// × 4 = 20,000 snapshots, 5,000 × 2 = 10,000 windows and 10,000 × 2 = 20,000 change sets. Changing
// one of them changes the total that the file comment states.
constexpr int kRuns = 5'000;
constexpr int kThreads = 10;
constexpr int kRecordsPerTrace = 8;
constexpr int kSnapshotsPerRun = 4;
// Window w of a run spans its snapshots w and w + 1, so this must stay below kSnapshotsPerRun, or
// the last window would name a snapshot of the next run.
constexpr int kWindowsPerRun = 2;
constexpr int kChangesPerWindow = 2;
// One environment id serves both the registration in History and the rows of fill_history that
// carry an environment_id.
constexpr const char* kEnv = zv::bench::SnapshotEngine::kEnvironment;

// The six tables, each with the columns the narrative import writes.
const std::map<std::string, std::string> kTableColumns = {
    {"agent_runs", "id, thread_id, agent_name, status, started_at, ended_at, metadata"},
    {"execution_traces",
     "id, execution_id, thread_id, environment_id, started_at, ended_at, status, trace_data"},
    {"trace_records",
     "id, execution_trace_id, operation_type, timestamp, file_path, details, tree_hash_before, "
     "tree_hash_after"},
    {"snapshots", "id, tree_hash, created_at, agent_run_id, description"},
    {"mutation_windows",
     "id, execution_id, snapshot_before, snapshot_after, confidence, started_at, ended_at, "
     "agent_run_id"},
    {"change_sets",
     "id, mutation_window_id, file_path, operation, content_before, content_after, diff, "
     "created_at"},
};
// The rows they hang off, also imported.
const std::map<std::string, std::string> kOtherColumns = {
    {"environments",
     "id, name, mode, parent_environment_id, created_at, updated_at, status, metadata"},
    {"objectives", "id, description, status, created_at, updated_at, metadata"},
    {"threads",
     "id, objective_id, name, parent_thread_id, status, created_at, updated_at, metadata"},
};

// Single quotes keep spaces in a path together for the shell. A path that itself contains a single
// quote would end the quoting early; the paths used here are built from the temporary directory
// and fixed names.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A local engine's snapshot domain over `root`/ws.
struct Engine : zv::bench::SnapshotEngine {
  explicit Engine(const fs::path& root) : SnapshotEngine(root, /*remote=*/false) {}
};

// A fixed start plus `seconds`, with a millisecond part derived from the same number, so that
// timestamps have varying fractions and are the same on every run. For example, at(1234) is 1,234
// s + 234 ms, which is 00:20:34.234 on the first day.
zv::UtcTime at(int seconds) {
  return zv::UtcTime(
      std::chrono::nanoseconds(
          std::chrono::sys_days(std::chrono::year(2026) / 1 / 1).time_since_epoch()) +
      std::chrono::seconds(seconds) + std::chrono::milliseconds(seconds % 1000));
}

// Every value in the form the engine itself writes, so an export imported again reads back equal.
zv::VoidResult fill_history(zv::db::Connection conn) {
  using zv::db::execute;
  // One transaction for the whole history, since a commit per row would dominate the setup. A
  // failed statement returns through ZV_TRY before COMMIT, and History then records the error.
  ZV_TRY(conn.exec_batch("BEGIN"));
  const std::string t0 = zv::format_db_time(at(0));
  ZV_TRY(execute(conn,
                 "INSERT INTO objectives (id, description, status, created_at, updated_at) "
                 "VALUES ('o0', 'objective', 'active', ?1, ?1)",
                 t0));
  for (int t = 0; t < kThreads; ++t) {
    ZV_TRY(execute(conn,
                   "INSERT INTO threads (id, objective_id, name, status, created_at, updated_at, "
                   "metadata) VALUES (?1, 'o0', 'thread', 'active', ?2, ?2, '{\"lane\":1}')",
                   "t" + std::to_string(t), t0));
  }
  // Counts on across runs to keep the record ids unique: run 0 holds tr0 to tr7, run 1 holds tr8
  // to tr15.
  int record = 0;
  for (int r = 0; r < kRuns; ++r) {
    const std::string run = "r" + std::to_string(r);
    // Deals the runs out over the threads in turn, 500 to each; run 23 belongs to t3.
    const std::string thread = "t" + std::to_string(r % kThreads);
    // Each run owns a ten-second slot: run 3 starts at second 30 and ends at second 39, and its
    // records, snapshots and windows all fall between the two.
    const std::string started = zv::format_db_time(at(r * 10));
    const std::string ended = zv::format_db_time(at(r * 10 + 9));
    ZV_TRY(execute(conn,
                   "INSERT INTO agent_runs (id, thread_id, agent_name, status, started_at, "
                   "ended_at, metadata) VALUES (?1, ?2, 'agent', 'completed', ?3, ?4, "
                   "'{\"model\":\"m\",\"turns\":3}')",
                   run, thread, started, ended));
    // This id goes only into the in-memory records. The stored trace row uses the run's id for
    // both its id and its execution_id.
    const std::string trace = "et" + std::to_string(r);
    // The records are built once and used twice, as the JSON text in trace_data and as rows of
    // trace_records, so both copies hold the same values.
    std::vector<zv::TraceRecord> records;
    for (int i = 0; i < kRecordsPerTrace; ++i) {
      records.push_back(
          zv::TraceRecord{"tr" + std::to_string(record++), "fs_write", at(r * 10 + 1), trace,
                          std::string("src/module/file" + std::to_string(i) + ".cpp"),
                          zv::Json{{"bytes", 120 + i}, {"path", "src/module/file.cpp"}},
                          std::nullopt, std::string("0123456789abcdef0123456789abcdef01234567")});
    }
    ZV_TRY(execute(conn,
                   "INSERT INTO execution_traces (id, execution_id, thread_id, environment_id, "
                   "started_at, ended_at, status, trace_data) VALUES (?1, ?1, ?2, ?3, ?4, ?5, "
                   "'completed', ?6)",
                   run, thread, std::string(kEnv), started, ended,
                   zv::trace_records_json_text(records)));
    // The link column is bound to `run`, not to the record's own trace field, because the
    // execution_traces row above has the run's id as its key.
    for (const zv::TraceRecord& rec : records) {
      ZV_TRY(execute(conn,
                     "INSERT INTO trace_records (id, execution_trace_id, operation_type, "
                     "timestamp, file_path, details, tree_hash_before, tree_hash_after) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7)",
                     rec.id, run, rec.operation_type, rec.timestamp, rec.file_path,
                     rec.details.dump(), rec.tree_hash_after));
    }
    for (int s = 0; s < kSnapshotsPerRun; ++s) {
      // Snapshot ids run on across runs: run 2 gets s8 to s11. The environment_id set here is not
      // in the snapshots entry of kTableColumns, so neither the anchor script nor the table
      // comparison covers it.
      ZV_TRY(execute(conn,
                     "INSERT INTO snapshots (id, tree_hash, created_at, agent_run_id, "
                     "description, environment_id) VALUES (?1, "
                     "'89abcdef0123456789abcdef0123456789abcdef', ?2, ?3, 'after a write', ?4)",
                     "s" + std::to_string(r * kSnapshotsPerRun + s), at(r * 10 + s), run,
                     std::string(kEnv)));
    }
    for (int w = 0; w < kWindowsPerRun; ++w) {
      const std::string window = "w" + std::to_string(r * kWindowsPerRun + w);
      // Consecutive windows share a snapshot. Run 2 has w4 from s8 to s9 and w5 from s9 to s10,
      // and s11 is in no window. The ?5 bound twice makes each window start and end at the same
      // moment.
      ZV_TRY(execute(conn,
                     "INSERT INTO mutation_windows (id, execution_id, snapshot_before, "
                     "snapshot_after, confidence, started_at, ended_at, agent_run_id) VALUES "
                     "(?1, ?2, ?3, ?4, 'high', ?5, ?5, ?2)",
                     window, run, "s" + std::to_string(r * kSnapshotsPerRun + w),
                     "s" + std::to_string(r * kSnapshotsPerRun + w + 1), at(r * 10 + w)));
      for (int c = 0; c < kChangesPerWindow; ++c) {
        // The change-set id extends the window's id, as in w4c0 and w4c1, which keeps it unique
        // without another counter.
        ZV_TRY(execute(conn,
                       "INSERT INTO change_sets (id, mutation_window_id, file_path, operation, "
                       "content_before, content_after, diff, created_at) VALUES (?1, ?2, "
                       "'src/module/file.cpp', 'modify', 'int a = 1;\n', 'int a = 2;\n', "
                       "'@@ -1 +1 @@\n-int a = 1;\n+int a = 2;\n', ?3)",
                       window + "c" + std::to_string(c), window, at(r * 10 + w)));
      }
    }
  }
  return conn.exec_batch("COMMIT");
}

// The filled source engine with one snapshot to bundle, and the anchor's INSERT script.
struct History {
  fs::path root;
  // Optional so that the destructor can end the engine before it deletes the directory the engine
  // works in.
  std::optional<Engine> source;
  std::string snapshot_id;
  fs::path anchor_script;
  // Empty after a complete setup. A constructor step that fails puts its message here and returns,
  // and both benchmarks check it before they use any other member.
  std::string error;

  // The steps build on each other: the environment is registered before the rows that name it, the
  // history is filled before a snapshot is taken for run r0 and thread t0, and the anchor script
  // is written last, so that it dumps the database as the benchmarks will export it.
  History() {
    std::string tmpl = (fs::temp_directory_path() / "zv-narrative-vs-sqlite-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    source.emplace(root / "source");
    if (auto r = zv::register_own_environment(*source->db, kEnv, false); !r) {
      error = r.error().display();
      return;
    }
    if (auto r = source->db->call([](zv::db::Connection& c) { return fill_history(c); }); !r) {
      error = r.error().display();
      return;
    }
    // The temporary stream is closed at the end of this statement, so the file is fully written
    // before the snapshot is taken.
    std::ofstream(source->ws / "README") << "one file\n";
    auto snapshot =
        source->domain->create_snapshot("r0", std::string("t0"), std::nullopt, std::nullopt);
    if (!snapshot) {
      error = snapshot.error().display();
      return;
    }
    snapshot_id = snapshot->snapshot_id;
    write_anchor_script();
  }
  ~History() {
    // The engine must let go of its database and workspace before the tree below `root` is
    // removed.
    source.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Every imported row as an INSERT with its column names, inside one transaction, with the
  // engine's synchronous setting.
  void write_anchor_script() {
    anchor_script = root / "import.sql";
    // With headers on, sqlite3's insert mode writes the column names into each INSERT. They are
    // needed because the SELECT lists only some columns of a table such as snapshots, and a plain
    // VALUES list would have to match the whole table.
    std::string commands = ".headers on\n";
    // The maps iterate in key order, so change_sets rows come before the mutation_windows rows
    // they refer to. The script relies on SQLite not enforcing foreign keys by default.
    for (const auto* tables : {&kOtherColumns, &kTableColumns}) {
      for (const auto& [table, columns] : *tables) {
        commands += ".mode insert " + table + "\nSELECT " + columns + " FROM " + table + ";\n";
      }
    }
    const fs::path commands_file = root / "dump-commands";
    std::ofstream(commands_file) << commands;
    std::ofstream(anchor_script) << "PRAGMA synchronous = NORMAL;\nBEGIN;\n";
    shell("sqlite3 " + quoted(source->db_file()) + " < " + quoted(commands_file) + " >> " +
          quoted(anchor_script));
    // Append mode keeps the dumped rows; a plain ofstream would truncate the script.
    std::ofstream(anchor_script, std::ios::app) << "COMMIT;\n";
  }
};

// Built on first use and shared by both benchmarks, so either can run alone under a filter, and
// the costly fill happens once, outside their timed parts.
History& history() {
  static History h;
  return h;
}

// The imported columns of one table, in id order, as sqlite3 prints them.
std::string table_text(const fs::path& db, const std::string& table, const std::string& columns) {
  // Sorting by id makes the text independent of the order in which each side inserted its rows.
  // The digest keeps the compared strings short, however large the table is.
  return shell("sqlite3 " + quoted(db) + " \"SELECT " + columns + " FROM " + table +
               " ORDER BY id\" | sha1sum");
}

// Returns the count as text: check_export compares it with a formatted number, and the import
// benchmark parses it for its counter.
std::string count_rows(const fs::path& db, const std::string& table) {
  return shell("sqlite3 " + quoted(db) + " 'SELECT count(*) FROM " + table + "'");
}

// The engine's archive against the source's rows: every list of the six tables complete.
std::string check_export(const History& h, const fs::path& archive, const fs::path& anchor_out) {
  // Unpacks just the narrative document to standard output, so nothing is extracted to disk. The
  // return value of this function is empty when all counts agree and otherwise describes the first
  // difference.
  const std::string text = shell("tar -xzOf " + quoted(archive) + " zevirodev.json");
  auto bundle = zv::read_record_text<zv::ZevirodevDataBundle>(text);
  if (!bundle) return "the engine's document does not read: " + bundle.error().display();
  const fs::path db = h.source->db_file();
  // The keys are table names, since the loop below counts the stored rows under the same name.
  const std::map<std::string, std::size_t> listed = {
      {"agent_runs", bundle->agent_runs.size()},
      {"execution_traces", bundle->execution_traces.size()},
      {"trace_records", bundle->trace_records.size()},
      {"snapshots", bundle->snapshots.size()},
      {"mutation_windows", bundle->mutation_windows.size()},
      {"change_sets", bundle->change_sets.size()},
  };
  std::size_t rows = 0;
  for (const auto& [table, size] : listed) {
    const std::string stored = count_rows(db, table);
    if (stored != std::to_string(size)) {
      return table + ": " + std::to_string(size) + " exported of " + stored;
    }
    rows += size;
  }
  // sqlite3 -json prints each row as an object that starts with its first column, so one match
  // stands for one row as long as id comes first. Records inside trace_data are not counted,
  // because their quotes are escaped within the JSON string.
  const std::string anchor_rows =
      shell("gzip -dc " + quoted(anchor_out) + " | grep -o '{\"id\":' | wc -l");
  if (anchor_rows != std::to_string(rows)) {
    return "sqlite3 wrote " + anchor_rows + " rows, the engine " + std::to_string(rows);
  }
  return "";
}

void BM_ExportUnifiedBundleVsSqlite(benchmark::State& state) {
  History& h = history();
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  const fs::path anchor_out = h.root / "anchor-export.json.gz";
  // sqlite3 accepts several statements as separate arguments, so one process dumps all six tables.
  // The JSON goes into the file, which leaves `ok` as the only standard output to test for.
  std::string dump = "sqlite3 -json " + quoted(h.source->db_file());
  for (const auto& [table, columns] : kTableColumns) dump += " 'SELECT * FROM " + table + "'";
  dump += " | gzip -6 > " + quoted(anchor_out) + " && echo ok";
  Interleaved rounds("sqlite3");
  // Declared outside the loop because the check after it reads the last round's archive. The
  // anchor likewise overwrites one output file in every round.
  std::string archive;
  for (auto _ : state) {
    rounds.engine([&] {
      auto r = h.source->domain->export_unified_bundle(h.snapshot_id, false, std::nullopt);
      if (!r) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
      archive = r->bundle_path;
    });
    rounds.anchor([&] {
      if (shell(dump) != "ok") state.SkipWithError("sqlite3 -json failed");
    });
    // Only the engine's share becomes the iteration time, which is why the benchmark is registered
    // with UseManualTime. The anchor's times show up through rounds.report.
    state.SetIterationTime(rounds.last_engine_seconds());
  }
  // Runs once after the rounds, so that unpacking and counting do not disturb the measurements. A
  // difference replaces the report with an error.
  if (const std::string differs = check_export(h, archive, anchor_out); !differs.empty()) {
    state.SkipWithError(differs.c_str());
    return;
  }
  rounds.report(state);
}

void BM_ImportUnifiedBundleVsSqlite(benchmark::State& state) {
  History& h = history();
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  auto exported = h.source->domain->export_unified_bundle(h.snapshot_id, false, std::nullopt);
  if (!exported) {
    state.SkipWithError(exported.error().display().c_str());
    return;
  }
  // One export feeds every round, moved to a fixed name under `root`, where it is removed together
  // with the rest of the history.
  const fs::path archive = h.root / "import-me.tar.gz";
  fs::rename(exported->bundle_path, archive);
  Interleaved rounds("sqlite3");
  int round = 0;
  // Target and anchor database outlive the loop because the comparison below reads the pair from
  // the last round.
  std::optional<Engine> target;
  fs::path anchor_db;
  for (auto _ : state) {
    ++round;
    // Each round imports into an empty engine in a directory of its own, so no round meets rows of
    // an earlier one. This setup lies outside the engine's lambda and does not count towards the
    // reported time.
    target.reset();
    target.emplace(h.root / ("target" + std::to_string(round)));
    anchor_db = h.root / ("anchor" + std::to_string(round) + ".db");
    // The same schema, and the same journal mode, as every engine database.
    (void)zv::sqlite::create_shared_db(anchor_db, /*remote=*/false);
    rounds.engine([&] {
      auto r = target->domain->import_unified_bundle(archive.string());
      if (!r) state.SkipWithError(r.error().display().c_str());
    });
    rounds.anchor([&] {
      if (shell("sqlite3 " + quoted(anchor_db) + " < " + quoted(h.anchor_script) + " && echo ok") !=
          "ok") {
        state.SkipWithError("sqlite3 import failed");
      }
    });
    state.SetIterationTime(rounds.last_engine_seconds());
  }
  // Covers the parent tables as well as the six large ones, and stops at the first table whose
  // digests differ.
  for (const auto* tables : {&kOtherColumns, &kTableColumns}) {
    for (const auto& [table, columns] : *tables) {
      if (table_text(target->db_file(), table, columns) != table_text(anchor_db, table, columns)) {
        state.SkipWithError((table + " differs from the anchor's").c_str());
        return;
      }
    }
  }
  // Sums the six tables of the anchor database, which the comparison above has just matched
  // against the engine's.
  state.counters["rows"] = 0;
  for (const auto& [table, columns] : kTableColumns) {
    state.counters["rows"] += std::stod(count_rows(anchor_db, table));
  }
  rounds.report(state);
}

BENCHMARK(BM_ExportUnifiedBundleVsSqlite)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// Manual time matches the SetIterationTime call in the loop. The fixed count gives five rounds for
// the medians and also bounds the disk space, since each round leaves two more databases under
// `root`.
BENCHMARK(BM_ImportUnifiedBundleVsSqlite)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
