// Small narrative bundles for the tests of the document and of the store's export and import.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "trace/zevirodev_bundle.hpp"

namespace zv::testing_trace {

using namespace std::chrono;

// Builds the two bundles that the document and store tests start from: one with nothing in its
// lists, one with an element in each. small_bundle extends empty_bundle, and its times all come
// from one instant made by adding a time of day to a calendar day. Tests search its written form
// for exact pieces and replace the first match, so changing a value or the order of elements here
// can break or redirect those edits.
inline UtcTime at(sys_days day, nanoseconds since_midnight) {
  return UtcTime(duration_cast<nanoseconds>(day.time_since_epoch()) + since_midnight);
}

// The lists in the order the writer emits them, without the outer braces, to be appended after the
// header members.
inline constexpr std::string_view kEmptyLists =
    "\"environments\":[],\"objectives\":[],\"threads\":[],\"agent_runs\":[],\"agent_loops\":[],"
    "\"snapshots\":[],\"commits\":[],\"mutation_windows\":[],\"change_sets\":[],"
    "\"execution_traces\":[],\"trace_records\":[],\"snapshot_imports\":[],"
    "\"snapshot_bundle_imports\":[],\"anchor_tree_refs\":[]";

inline ZevirodevDataBundle empty_bundle() {
  ZevirodevDataBundle b;
  b.source_environment_id = "env-a";
  b.exported_at = "2026-01-02T03:04:05+00:00";
  return b;
}

// One element in every list, with escapes, non-ASCII text and empty optionals.
inline ZevirodevDataBundle small_bundle() {
  // 03:00:00.123456789 uses all nine fraction digits, so a writer or reader that cut to
  // milliseconds would show.
  const UtcTime t = at(2026y / 1 / 2, hours(3) + nanoseconds(123456789));
  ZevirodevDataBundle b = empty_bundle();
  // Non-ASCII text is spelled as UTF-8 bytes, so it does not depend on the source file's encoding.
  // The metadata is a string that happens to hold JSON, unlike the objective's, which is a JSON
  // value.
  b.environments.push_back({"env-a", "caf\xc3\xa9 \"q\" \\ /", "local", std::nullopt, t, t,
                            "active", std::string("{\"k\":1}")});
  b.objectives.push_back(
      {"o1", "line\nbreak\ttab\x01\x1f", ZevirodevStatus::Failed, t, t, Json{{"b", 1}, {"a", 2}}});
  b.threads.push_back(
      {"t1", "o1", "\xe2\x82\xac", std::nullopt, ZevirodevStatus::Active, t, t, std::nullopt});
  b.agent_runs.push_back(
      {"r1", "t1", "agent", ZevirodevStatus::Cancelled, t, std::nullopt, Json("just a string")});
  // 4294967295 is the largest 32-bit unsigned value, the upper edge the reader must still accept.
  b.agent_loops.push_back({"l1", "r1", 4294967295u, ZevirodevStatus::Completed, t, t});
  b.snapshots.push_back({"s1", "abc", t, std::string("r1"), std::nullopt});
  b.commits.push_back(
      {"c1", "h1", "abc", "t1", std::nullopt, "msg\r\b\f", std::nullopt, "env-a", std::nullopt, t});
  b.mutation_windows.push_back(
      {"w1", "x1", "s1", std::nullopt, ConfidenceLevel::Low, t, std::nullopt, "r1"});
  b.change_sets.push_back(
      {"cs1", "w1", "a/b.txt", "modify", std::string(""), std::nullopt, std::string("@@"), t});
  TraceRecord record{
      "tr1",        "fs_write",        t, "r1", std::string("a/b.txt"), Json(nullptr),
      std::nullopt, std::string("def")};
  b.execution_traces.push_back({"r1", "t1", "env-a", t, std::nullopt, {record}});
  // The same record appears inside its trace and in the top-level list, as two separate copies.
  b.trace_records.push_back(record);
  b.snapshot_imports.push_back(
      {"si1", "s1", std::nullopt, std::string("env-b"), "archive", t, std::nullopt});
  b.snapshot_bundle_imports.push_back(
      {"sb1", std::nullopt, t, "[[\"refs/x\",\"abc\"]]", std::nullopt});
  b.anchor_tree_refs.push_back({"a1", "abc", "t1", "env-a", true, t, std::nullopt, std::nullopt,
                                "revoked", 7, t, std::string("[1]")});
  return b;
}

}  // namespace zv::testing_trace
