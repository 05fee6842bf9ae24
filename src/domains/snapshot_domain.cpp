/*
 * Records workspace trees as snapshots and answers the two lookups, by snapshot id, that checkout,
 * merge and deletion start from. Creation goes from tree to reference to database row, all tied
 * together by the id and name that SnapshotRef::make derives. The lookups read that row back, one
 * for its reference name and one for its tree hash.
 */
#include "domains/snapshot_domain.hpp"

#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "snapshot_refs/snapshot_ref.hpp"
#include "storage/db.hpp"
#include "storage/masked.hpp"
#include "storage/repositories/snapshot_repo.hpp"
#include "storage/snapshot.hpp"
#include "storage/sqlite.hpp"

namespace zv {
namespace {

constexpr const char* kRunThread = "SELECT thread_id FROM agent_runs WHERE id = ?";
// Fills the three columns that create_snapshot does not set on the row before inserting it. The id
// is bound last, after the values.
constexpr const char* kSetSnapshotExtras =
    "UPDATE snapshots SET thread_id = ?, git_ref = ?, tags = ? WHERE id = ?";
constexpr const char* kSnapshotGitRef = "SELECT git_ref FROM snapshots WHERE id = ?";

Result<std::string> text_column(const db::Row& row) { return row.text(0); }
Result<std::optional<std::string>> optional_text_column(const db::Row& row) {
  return row.optional_text(0);
}

}  // namespace

SnapshotDomain::SnapshotDomain(std::shared_ptr<SnapshotManager> snapshot_manager,
                               std::shared_ptr<ShadowRepository> shadow_repo,
                               std::shared_ptr<AsyncDb> db, std::filesystem::path workspace,
                               std::string environment_id,
                               std::shared_ptr<TraceRecorder> trace_recorder,
                               std::filesystem::path archives_dir, std::string committer_email,
                               std::shared_ptr<const DataDirectory> data_dir)
    : snapshot_manager_(std::move(snapshot_manager)),
      shadow_repo_(std::move(shadow_repo)),
      db_(std::move(db)),
      workspace_(std::move(workspace)),
      environment_id_(std::move(environment_id)),
      trace_recorder_(std::move(trace_recorder)),
      archives_dir_(std::move(archives_dir)),
      committer_email_(std::move(committer_email)),
      data_dir_(std::move(data_dir)) {}

// Never fails: a snapshot is still recorded when its run cannot be looked up, as for the safety
// snapshot of a checkout, which names no thread.
std::string SnapshotDomain::resolve_thread(const std::string& agent_run_id) const {
  auto thread = db_->call([agent_run_id](db::Connection& conn) {
    return db::query_one(conn, kRunThread, text_column, agent_run_id);
  });
  // No run, a NULL thread, an SQL error or a closed connection: file it under the run itself.
  if (thread && thread->has_value()) return **thread;
  return agent_run_id;
}

Result<CreateSnapshotResult> SnapshotDomain::create_snapshot(
    const std::string& agent_run_id, const std::optional<std::string>& thread_id,
    const std::optional<std::string>& description,
    const std::optional<std::vector<std::string>>& tags) const {
  // A thread given by the caller is taken as it is, even when empty; only an absent one costs a
  // query.
  const std::string thread = thread_id ? *thread_id : resolve_thread(agent_run_id);
  const std::string tree_hash = ZV_TRY(snapshot_manager_->create_snapshot());
  const SnapshotRef ref = SnapshotRef::make(tree_hash, thread, environment_id_);
  // The reference comes before the row, so a failure here leaves no row naming a reference that
  // was never made.
  ZV_TRY(shadow_repo_->create_ref(ref.git_ref, tree_hash));

  // Absent tags stay an empty optional, while an empty list is still written as JSON text, so the
  // two remain distinct.
  std::optional<std::string> tags_text;
  if (tags) tags_text = Json(*tags).dump();

  ZV_TRY(db_->call([&](db::Connection& conn) -> std::expected<void, SqliteError> {
    Snapshot row = Snapshot::make(tree_hash);
    // The row must carry the reference's id, because the update below and later lookups find it by
    // that id.
    row.id = ref.id;
    row.agent_run_id = agent_run_id;
    row.description = description.value_or("");
    ZV_TRY(masked(SnapshotRepo::insert(conn, row)));
    return db::binding_result(
        db::execute(conn, kSetSnapshotExtras, thread, ref.git_ref, tags_text, ref.id));
  }));
  return CreateSnapshotResult{ref.id, tree_hash, ref.git_ref};
}

Result<std::string> SnapshotDomain::find_git_ref_for_snapshot(
    const std::string& snapshot_id) const {
  auto found = db_->call([snapshot_id](db::Connection& conn) {
    return db::query_one(conn, kSnapshotGitRef, optional_text_column, snapshot_id);
  });
  // Only a closed connection is passed on as itself; other database errors end in the not-found
  // answer below.
  if (!found && found.error().kind() == ZevirodevError::Kind::AsyncSqlite &&
      found.error().async_sqlite().is_connection_closed()) {
    return fail(found.error());
  }
  // Three layers are checked in turn: the call succeeded, a row exists, and its git_ref is not
  // NULL.
  if (found && found->has_value() && (*found)->has_value()) return ***found;
  return fail(ZevirodevError::SnapshotNotFound("No git ref for snapshot: " + snapshot_id));
}

Result<std::string> SnapshotDomain::get_tree_hash_for_snapshot(
    const std::string& snapshot_id) const {
  // Unlike the reference lookup, any database error here reaches the caller unchanged, so
  // not-found means only that no row came back.
  std::optional<Snapshot> row = ZV_TRY(db_->call([snapshot_id](db::Connection& conn) {
    return masked(SnapshotRepo::get(conn, snapshot_id));
  }));
  if (!row) return fail(ZevirodevError::SnapshotNotFound(snapshot_id));
  return row->tree_hash;
}

}  // namespace zv
