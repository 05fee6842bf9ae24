/*
 * Answers timeline requests by reading a params record, fetching snapshot rows from the database
 * or trees and files through the snapshot manager, and building a JSON object. Row lookups share
 * one helper that moves the work to the database thread. A diff first reduces both of its sides to
 * tree hashes, so the comparison never needs to know whether a side was named by hash or by
 * snapshot. A failure at one step returns at once, and the later steps do not run.
 */
#include "rpc/methods/timeline_methods.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "shadow_git/snapshot_diff.hpp"
#include "storage/masked.hpp"
#include "storage/repositories/snapshot_repo.hpp"
#include "storage/zevirodev_records.hpp"
#include "util/base64.hpp"
#include "util/clamp.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

// Every method reads a record named Params; trailing optional positions of the array form may
// be left off.
namespace zv::timeline_params {

struct GetSnapshotParams {
  std::optional<std::string> id;
  std::optional<std::string> tree_hash;
};

// A given agent_run_id selects another query, one that takes neither limit nor offset.
struct GetTimelineParams {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> agent_run_id;
};

// The sides are independent, so a hash on one may be compared with a snapshot on the other. In the
// array form both hashes come before both snapshots: [null, "t2", "s1"] compares the tree of
// snapshot s1 with tree t2.
struct DiffSnapshotsParams {
  std::optional<std::string> from_hash;
  std::optional<std::string> to_hash;
  std::optional<std::string> from_snapshot;
  std::optional<std::string> to_snapshot;
};

// A context that does not read fails the call before the workspace is touched, even though its
// value has no effect.
struct RestoreSnapshotParams {
  std::string tree_hash;
  ExecutionContext context;  // read whole, then not used
};

struct GetFileAtSnapshotParams {
  std::string tree_hash;
  std::string file_path;
  std::optional<std::string> encoding;
};

}  // namespace zv::timeline_params

namespace zv {

using namespace timeline_params;

template <>
struct RecordInfo<GetSnapshotParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&GetSnapshotParams::id>("id").optional_in_array(),
      field<&GetSnapshotParams::tree_hash>("tree_hash").optional_in_array(),
  };
};

template <>
struct RecordInfo<GetTimelineParams> {
  static constexpr std::string_view name = "Params";
  // Only trailing positions can be dropped, so a run alone is written [null, null, "r1"] in the
  // array form.
  static constexpr auto fields = std::tuple{
      field<&GetTimelineParams::limit>("limit").optional_in_array(),
      field<&GetTimelineParams::offset>("offset").optional_in_array(),
      field<&GetTimelineParams::agent_run_id>("agent_run_id").optional_in_array(),
  };
};

template <>
struct RecordInfo<DiffSnapshotsParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&DiffSnapshotsParams::from_hash>("from_hash").optional_in_array(),
      field<&DiffSnapshotsParams::to_hash>("to_hash").optional_in_array(),
      field<&DiffSnapshotsParams::from_snapshot>("from_snapshot").optional_in_array(),
      field<&DiffSnapshotsParams::to_snapshot>("to_snapshot").optional_in_array(),
  };
};

template <>
struct RecordInfo<RestoreSnapshotParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&RestoreSnapshotParams::tree_hash>("tree_hash"),
      field<&RestoreSnapshotParams::context>("context"),
  };
};

template <>
struct RecordInfo<GetFileAtSnapshotParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{
      field<&GetFileAtSnapshotParams::tree_hash>("tree_hash"),
      field<&GetFileAtSnapshotParams::file_path>("file_path"),
      field<&GetFileAtSnapshotParams::encoding>("encoding").optional_in_array(),
  };
};

namespace {

// Runs a repository read on the database thread, its failure masked.
template <class F>
auto repository_read(AsyncDb& db, F read) {
  // The callable is moved into the closure, and the callers capture their keys by value, so
  // nothing run on the other thread refers to the caller's locals. Masking happens inside the
  // closure, before the result leaves it.
  return db.call([read = std::move(read)](db::Connection& c) { return masked(read(c)); });
}

// The timeline's snapshot object: created_at in UTC with a numeric zero offset.
Json snapshot_json(const Snapshot& s) {
  // An absent text becomes null instead of a missing key, so clients find the same five keys in
  // each snapshot object.
  const auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? Json(*t) : Json(nullptr);
  };
  return Json{{"agent_run_id", text_or_null(s.agent_run_id)},
              {"created_at", format_db_time(s.created_at)},
              {"description", text_or_null(s.description)},
              {"id", s.id},
              {"tree_hash", s.tree_hash}};
}

Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

Result<Json> TimelineMethods::get_snapshot(Json params) const {
  const auto p = ZV_TRY(read_record<GetSnapshotParams>(params));
  // Stays empty both when a lookup finds nothing and when neither id nor tree_hash was given; the
  // single check below covers both cases.
  std::optional<Snapshot> row;
  // The id wins when both are given. If it matches no row, tree_hash is not tried as a fallback.
  if (p.id) {
    row = ZV_TRY(repository_read(
        *db_, [id = *p.id](db::Connection& c) { return SnapshotRepo::get(c, id); }));
  } else if (p.tree_hash) {
    row = ZV_TRY(repository_read(*db_, [hash = *p.tree_hash](db::Connection& c) {
      return SnapshotRepo::get_by_hash(c, hash);
    }));
  }
  // Names the key that was looked up: the id if given, else the hash, else an empty string.
  if (!row) return fail(ZevirodevError::SnapshotNotFound(p.id ? *p.id : p.tree_hash.value_or("")));
  return snapshot_json(*row);
}

Result<Json> TimelineMethods::get_timeline(Json params) const {
  const auto p = ZV_TRY(read_record<GetTimelineParams>(params));
  std::vector<Snapshot> rows;
  if (p.agent_run_id) {
    rows = ZV_TRY(repository_read(*db_, [run = *p.agent_run_id](db::Connection& c) {
      return SnapshotRepo::list_by_run(c, run);
    }));
  } else {
    // Bound as signed 64-bit integers, as the statement takes them.
    const std::int64_t limit = clamp_to_i64(p.limit.value_or(100));
    // With no params the page is the first 100 rows. The clamp matters for values above the signed
    // maximum: a plain cast of 2^63 would turn negative.
    const std::int64_t offset = clamp_to_i64(p.offset.value_or(0));
    rows = ZV_TRY(repository_read(*db_, [limit, offset](db::Connection& c) {
      return SnapshotRepo::get_timeline(c, limit, offset);
    }));
  }
  Json snapshots = Json::array();
  for (const auto& row : rows) snapshots.push_back(snapshot_json(row));
  // The count is the number of rows in this answer, not of all rows stored. It has to stay ahead
  // of the snapshots entry, because braced initialisers run left to right and the array is moved
  // from there.
  return Json{{"count", snapshots.size()}, {"snapshots", std::move(snapshots)}};
}

// A given hash is returned unchecked and without a database read, so an unknown one only shows up
// when the diff uses it. A snapshot id costs one lookup and fails if there is no such row. The
// caller supplies missing_text so that the error names the side that was left out.
Result<std::string> TimelineMethods::resolve_side(const std::optional<std::string>& hash,
                                                  const std::optional<std::string>& snapshot_id,
                                                  const char* missing_text) const {
  if (hash) return *hash;
  if (!snapshot_id) return fail(ZevirodevError::InvalidOperation(missing_text));
  const auto row = ZV_TRY(repository_read(
      *db_, [id = *snapshot_id](db::Connection& c) { return SnapshotRepo::get(c, id); }));
  if (!row) return fail(ZevirodevError::SnapshotNotFound(*snapshot_id));
  return row->tree_hash;
}

Result<Json> TimelineMethods::diff_snapshots(Json params) const {
  const auto p = ZV_TRY(read_record<DiffSnapshotsParams>(params));
  // The from side is resolved first, so when both sides are missing the error names from_hash and
  // from_snapshot.
  const auto from =
      ZV_TRY(resolve_side(p.from_hash, p.from_snapshot, "Missing from_hash or from_snapshot"));
  const auto to = ZV_TRY(resolve_side(p.to_hash, p.to_snapshot, "Missing to_hash or to_snapshot"));
  const auto diff = ZV_TRY(diff_snapshot_trees(snapshot_manager_->repo(), from, to));

  Json diffs = Json::object();
  for (const auto& [path, text] : diff.diffs) diffs[path] = text;
  // Counts paths in the three lists, not diff texts: 2 added, 1 modified and 0 deleted give 3, and
  // has_changes is true.
  const std::size_t total = diff.added.size() + diff.modified.size() + diff.deleted.size();
  // Both hashes are the resolved ones, so a client that named snapshots learns which trees were
  // compared.
  return Json{{"added", string_array(diff.added)},
              {"deleted", string_array(diff.deleted)},
              {"diffs", std::move(diffs)},
              {"from_hash", from},
              {"has_changes", total > 0},
              {"modified", string_array(diff.modified)},
              {"to_hash", to},
              {"total_changes", total}};
}

Result<Json> TimelineMethods::restore_snapshot(Json params) const {
  const auto p = ZV_TRY(read_record<RestoreSnapshotParams>(params));
  // The workspace stays restored even when its new tree cannot be written.
  const auto current = ZV_TRY(snapshot_manager_->restore_and_snapshot(p.tree_hash));
  // success has no false form here, since a failed restore or tree write has already returned its
  // error.
  return Json{{"current_snapshot", current}, {"restored_to", p.tree_hash}, {"success", true}};
}

Result<Json> TimelineMethods::get_file_at_snapshot(Json params) const {
  const auto p = ZV_TRY(read_record<GetFileAtSnapshotParams>(params));
  const auto bytes = ZV_TRY(snapshot_manager_->get_file_at_snapshot(p.tree_hash, p.file_path));
  Json result{{"file_path", p.file_path}, {"tree_hash", p.tree_hash}};
  // An empty optional compares unequal to the literal, so an absent encoding takes the text
  // branch, as does any other spelling, such as "BASE64".
  if (p.encoding == "base64") {
    result["content"] = base64::encode(bytes);
    result["encoding"] = "base64";
  } else {
    // JSON text is Unicode, so arbitrary bytes cannot go into a string as they are. Binary files
    // fail here and have to be requested as base64.
    if (!is_valid_utf8(bytes)) {
      return fail(ZevirodevError::InvalidOperation("File is not valid UTF-8"));
    }
    result["content"] = bytes;
    // Reports the encoding used, not the one requested: a request for "latin1" is answered with
    // "utf8".
    result["encoding"] = "utf8";
  }
  return result;
}

}  // namespace zv
