// The lists of a narrative document, in the order the engine writes them, and a document of
// them for tests that hand the engine narrative data of their own.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zv::testing {

inline constexpr std::array<std::string_view, 14> kNarrativeLists = {"environments",
                                                                     "objectives",
                                                                     "threads",
                                                                     "agent_runs",
                                                                     "agent_loops",
                                                                     "snapshots",
                                                                     "commits",
                                                                     "mutation_windows",
                                                                     "change_sets",
                                                                     "execution_traces",
                                                                     "trace_records",
                                                                     "snapshot_imports",
                                                                     "snapshot_bundle_imports",
                                                                     "anchor_tree_refs"};

// A narrative document from "env-x" whose lists are empty but for those `lists` gives.
inline std::string narrative_text(const Json& lists) {
  Json document = {{"version", 1}, {"source_environment_id", "env-x"}, {"exported_at", "t"}};
  for (const std::string_view name : kNarrativeLists) {
    const std::string list(name);
    document[list] = lists.contains(list) ? lists[list] : Json::array();
  }
  return document.dump();
}

}  // namespace zv::testing
