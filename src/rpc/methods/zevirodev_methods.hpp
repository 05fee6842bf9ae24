// Method group of the narrative methods: objectives, threads, agent runs, events. Placeholder:
// every operation answers "not implemented" until the group's own services land.
#pragma once

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

class ZevirodevMethods {
 public:
  ZevirodevMethods() = default;

  Result<Json> create_objective(Json params) const;
  Result<Json> get_objective(Json params) const;
  Result<Json> list_objectives(Json params) const;
  Result<Json> create_thread(Json params) const;
  Result<Json> list_threads(Json params) const;
  Result<Json> create_agent_run(Json params) const;
  Result<Json> complete_agent_run(Json params) const;
  Result<Json> list_agent_runs(Json params) const;
  Result<Json> record_zevirodev_event(Json params) const;
  Result<Json> list_zevirodev_events(Json params) const;
  Result<Json> get_zevirodev_graph(Json params) const;
  Result<Json> get_mutation_window_details(Json params) const;
};

}  // namespace zv
