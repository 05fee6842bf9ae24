// Removing snapshots (one, or many old ones at once) and bringing one back into the workspace.
// Removal is soft: the reference goes, the row gets `deleted_at`; rows and objects stay.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domains/snapshot_domain.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "storage/db.hpp"
#include "storage/sqlite.hpp"

namespace zv {
namespace {

// The time is SQLite's own "YYYY-MM-DD HH:MM:SS", unlike the other time columns.
constexpr const char* kSoftDelete =
    "UPDATE snapshots SET deleted_at = datetime('now') WHERE id = ?";

constexpr const char* kPruneSelect =
    "SELECT s.id, s.git_ref FROM snapshots s\n"
    "                     WHERE s.deleted_at IS NULL";
constexpr const char* kPruneThread = " AND s.thread_id = ?";
// Imported snapshots and snapshots whose tree was committed are never pruned.
constexpr const char* kPruneSpared =
    " AND s.id NOT IN (SELECT snapshot_id FROM snapshot_imports)\n"
    "                     AND s.tree_hash NOT IN (SELECT tree_hash FROM commits)";
constexpr const char* kPruneOrder = " ORDER BY s.created_at ASC";

constexpr const char* kSafetyDescription = "Auto-snapshot before checkout";
constexpr const char* kSafetyTag = "auto-safety";

// created_at is RFC 3339 text ("T", fractions, an offset) and datetime('now') is not, so both
// go through datetime() and are compared as instants, never as raw text.
std::string age_condition(std::uint64_t hours) {
  return fmt::format(" AND datetime(s.created_at) < datetime('now', '-{} hours')", hours);
}

// How many snapshots a prune takes at a time: their references, then their rows.
constexpr std::size_t kPruneBatch = 256;

struct PruneCandidate {
  std::string id;
  std::optional<std::string> git_ref;
};

Result<PruneCandidate> map_candidate(const db::Row& row) {
  return PruneCandidate{ZV_TRY(row.text(0)), ZV_TRY(row.optional_text(1))};
}

VoidResult soft_delete(AsyncDb& db, const std::string& snapshot_id) {
  return db.call([snapshot_id](db::Connection& conn) {
    return db::binding_result(db::execute(conn, kSoftDelete, snapshot_id));
  });
}

}  // namespace

VoidResult SnapshotDomain::delete_snapshot(const std::string& snapshot_id) const {
  // No row, no reference name and a reference already gone all leave just the row update.
  if (auto git_ref = find_git_ref_for_snapshot(snapshot_id)) {
    (void)shadow_repo_->delete_ref(*git_ref);
  }
  return soft_delete(*db_, snapshot_id);
}

Result<PruneResult> SnapshotDomain::prune_snapshots(const std::optional<std::string>& thread_id,
                                                    std::optional<std::uint64_t> max_age_hours,
                                                    std::optional<std::uint64_t> keep_count) const {
  std::string sql = kPruneSelect;
  if (thread_id) sql += kPruneThread;
  if (max_age_hours) sql += age_condition(*max_age_hours);
  sql += kPruneSpared;
  sql += kPruneOrder;

  std::vector<PruneCandidate> rows = ZV_TRY(db_->call(
      [sql = std::move(sql),
       thread_id](db::Connection& conn) -> std::expected<std::vector<PruneCandidate>, SqliteError> {
        if (thread_id)
          return db::binding_result(db::query_list(conn, sql, map_candidate, *thread_id));
        return db::binding_result(db::query_list(conn, sql, map_candidate));
      }));

  // The newest `keep_count` rows (the last ones) are spared.
  const std::size_t spared =
      keep_count ? static_cast<std::size_t>(std::min<std::uint64_t>(*keep_count, rows.size())) : 0;
  rows.resize(rows.size() - spared);

  PruneResult result;
  result.pruned_count = rows.size();
  result.pruned_ids.reserve(rows.size());
  for (const auto& row : rows) result.pruned_ids.push_back(row.id);

  // A failure on one snapshot leaves it as it was; it stays listed and the others go on.
  // References and rows go a batch at a time, so a prune cut short leaves at most one batch
  // with its references gone and its rows live, and the next prune selects those rows again.
  const bool any_ref = std::any_of(rows.begin(), rows.end(),
                                   [](const auto& row) { return row.git_ref.has_value(); });
  std::optional<RefDeletion> refs;
  if (any_ref) {
    if (auto opened = shadow_repo_->open_deletion()) refs.emplace(std::move(*opened));
  }
  for (std::size_t start = 0; start < rows.size(); start += kPruneBatch) {
    const std::span<const PruneCandidate> batch(rows.data() + start,
                                                std::min(kPruneBatch, rows.size() - start));
    std::vector<std::string> git_refs;
    for (const auto& row : batch) {
      if (row.git_ref) git_refs.push_back(*row.git_ref);
    }
    if (refs) refs->delete_refs(git_refs);
    (void)db_->call([batch](db::Connection& conn) {
      for (const auto& row : batch) {
        (void)db::binding_result(db::execute(conn, kSoftDelete, row.id));
      }
    });
  }
  return result;
}

Result<CheckoutResult> SnapshotDomain::checkout_snapshot(const std::string& snapshot_id,
                                                         const CheckoutStrategy& strategy) const {
  const std::string tree = ZV_TRY(get_tree_hash_for_snapshot(snapshot_id));
  std::optional<std::string> safety_id;
  if (const auto* replace = std::get_if<CheckoutReplace>(&strategy)) {
    const CreateSnapshotResult safety =
        ZV_TRY(create_snapshot(replace->agent_run_id, std::nullopt, kSafetyDescription,
                               std::vector<std::string>{kSafetyTag}));
    safety_id = safety.snapshot_id;
  }
  ZV_TRY(snapshot_manager_->restore_snapshot(tree));
  return CheckoutResult{tree, std::move(safety_id)};
}

}  // namespace zv
