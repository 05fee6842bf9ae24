// The narrative data of one environment as it travels inside a unified bundle (the archive member
// `zevirodev.json`), its counts, and the results of the unified bundle export and import.
//
//   Reading: read_record_text<ZevirodevDataBundle>(text). Every member is required (an empty list
//   too); unknown members are skipped, a member given twice fails, words are matched exactly.
//   Writing: write_zevirodev_bundle(bundle): one compact text in declaration order, every
//   optional written (null when empty), record times ending in "Z".
//   Results: record_to_json(result) gives the response object, members in byte order.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "storage/commit_records.hpp"
#include "storage/environment_records.hpp"
#include "storage/mutation_records.hpp"
#include "storage/snapshot.hpp"
#include "storage/zevirodev_records.hpp"
#include "trace/trace_record.hpp"

namespace zv {

struct ZevirodevDataBundle {
  std::uint32_t version = 1;
  std::string source_environment_id;
  // Carried as text: written unchanged, read without parsing (the export writes database time
  // text, "+00:00", unlike the "Z" form of every time inside the records).
  std::string exported_at;
  std::vector<Environment> environments;
  std::vector<Objective> objectives;
  std::vector<Thread> threads;
  std::vector<AgentRun> agent_runs;
  std::vector<AgentLoop> agent_loops;
  std::vector<Snapshot> snapshots;
  std::vector<CommitRecord> commits;
  std::vector<MutationWindow> mutation_windows;
  std::vector<ChangeSet> change_sets;
  std::vector<ExecutionTrace> execution_traces;
  // Each record's execution_id names the execution_traces row it belongs to.
  std::vector<TraceRecord> trace_records;
  std::vector<SnapshotImport> snapshot_imports;
  std::vector<SnapshotBundleImport> snapshot_bundle_imports;
  std::vector<AnchorRecord> anchor_tree_refs;

  // Not a member of the document. An export that keeps stored texts gives one entry for each
  // element of execution_traces: the trace's stored records text where that text is exactly
  // what writing its records gives (the trace's `records` are then left unread and empty), else
  // an empty text. write_zevirodev_bundle writes a kept text in place of the records.
  std::vector<std::string> kept_records_texts;
};

// Five list lengths of a bundle (never numbers of rows written or found).
struct ZevirodevDataSummary {
  std::uint64_t snapshots_count = 0;
  std::uint64_t commits_count = 0;
  std::uint64_t execution_traces_count = 0;
  std::uint64_t trace_records_count = 0;
  std::uint64_t agent_runs_count = 0;

  static ZevirodevDataSummary of(const ZevirodevDataBundle& bundle);
  bool operator==(const ZevirodevDataSummary&) const = default;
};

struct ExportUnifiedBundleResult {
  std::string bundle_path;
  std::string snapshot_id;
  std::optional<std::string> base_snapshot_id;
  ZevirodevDataSummary zevirodev_summary;
};

// A ref created from the archive's git bundle: its name, then the object id it points to.
using ImportedRef = std::pair<std::string, std::string>;

struct ImportUnifiedBundleResult {
  std::vector<ImportedRef> imported_refs;
  std::vector<std::string> snapshot_ids;
  bool zevirodev_imported = false;
  ZevirodevDataSummary zevirodev_summary;
};

// The document text: compact, no trailing newline. Built by appending one element at a time, so
// only one record's JSON value exists at once however large the bundle is.
std::string write_zevirodev_bundle(const ZevirodevDataBundle& bundle);

template <>
struct RecordInfo<ZevirodevDataBundle> {
  using B = ZevirodevDataBundle;
  static constexpr std::string_view name = "ZevirodevDataBundle";
  static constexpr auto fields = std::tuple{
      field<&B::version>("version"),
      field<&B::source_environment_id>("source_environment_id"),
      field<&B::exported_at>("exported_at"),
      field<&B::environments>("environments"),
      field<&B::objectives>("objectives"),
      field<&B::threads>("threads"),
      field<&B::agent_runs>("agent_runs"),
      field<&B::agent_loops>("agent_loops"),
      field<&B::snapshots>("snapshots"),
      field<&B::commits>("commits"),
      field<&B::mutation_windows>("mutation_windows"),
      field<&B::change_sets>("change_sets"),
      field<&B::execution_traces>("execution_traces"),
      field<&B::trace_records>("trace_records"),
      field<&B::snapshot_imports>("snapshot_imports"),
      field<&B::snapshot_bundle_imports>("snapshot_bundle_imports"),
      field<&B::anchor_tree_refs>("anchor_tree_refs"),
  };
};

template <>
struct RecordInfo<ZevirodevDataSummary> {
  using S = ZevirodevDataSummary;
  static constexpr std::string_view name = "ZevirodevDataSummary";
  static constexpr auto fields = std::tuple{
      field<&S::snapshots_count>("snapshots_count"),
      field<&S::commits_count>("commits_count"),
      field<&S::execution_traces_count>("execution_traces_count"),
      field<&S::trace_records_count>("trace_records_count"),
      field<&S::agent_runs_count>("agent_runs_count"),
  };
};

template <>
struct RecordInfo<ExportUnifiedBundleResult> {
  using R = ExportUnifiedBundleResult;
  static constexpr std::string_view name = "ExportUnifiedBundleResult";
  static constexpr auto fields = std::tuple{
      field<&R::bundle_path>("bundle_path"),
      field<&R::snapshot_id>("snapshot_id"),
      field<&R::base_snapshot_id>("base_snapshot_id"),
      field<&R::zevirodev_summary>("zevirodev_summary"),
  };
};

template <>
struct RecordInfo<ImportUnifiedBundleResult> {
  using R = ImportUnifiedBundleResult;
  static constexpr std::string_view name = "ImportUnifiedBundleResult";
  static constexpr auto fields = std::tuple{
      field<&R::imported_refs>("imported_refs"),
      field<&R::snapshot_ids>("snapshot_ids"),
      field<&R::zevirodev_imported>("zevirodev_imported"),
      field<&R::zevirodev_summary>("zevirodev_summary"),
  };
};

// The reader of a whole document is large: it is compiled once, in zevirodev_bundle.cpp.
extern template Result<ZevirodevDataBundle> read_record_text<ZevirodevDataBundle>(
    std::string_view text);

// An imported ref is a two-element array: [name, object id].
template <>
struct JsonCodec<ImportedRef> {
  static std::expected<ImportedRef, std::string> read(const Json& value);
  static Json write(const ImportedRef& value) { return Json::array({value.first, value.second}); }
};

// A bundle's document (the text write_zevirodev_bundle gives), written while the bundle is being
// filled: its members become final one after another in document order (as an export reads
// them), and each is written once it is final.
// With a `take`, the text is handed over in pieces of about `piece_size` bytes, each cut after a
// list element once it has reached that size, so the whole document need not exist at once.
class ZevirodevDocumentWriter {
 public:
  static constexpr std::size_t kMembers = record_detail::field_count<ZevirodevDataBundle>;

  ZevirodevDocumentWriter(std::size_t piece_size, std::function<void(std::string)> take);

  // Writes the members not yet written among the first `complete` ones, which must be final.
  void write_through(const ZevirodevDataBundle& bundle, std::size_t complete);
  // Writes the members left; hands the last piece to `take`, or without one returns the text.
  std::string finish(const ZevirodevDataBundle& bundle);

 private:
  const std::size_t piece_size_;
  const std::function<void(std::string)> take_;
  std::string out_;
  std::size_t written_ = 0;
};

// The number of document members up to and including `Member` (the first is `version`): an
// export that has filled the bundle through `Member` has that many final members.
template <auto Member>
constexpr std::size_t members_through() {
  using B = ZevirodevDataBundle;
  std::size_t count = 0;
  record_detail::any_field<B>([&](auto index) {
    constexpr auto& f = record_detail::field_at<B, decltype(index)::value>();
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(f.member)>, decltype(Member)>) {
      if (f.member == Member) {
        count = decltype(index)::value + 1;
        return true;
      }
    }
    return false;
  });
  return count;
}

}  // namespace zv
