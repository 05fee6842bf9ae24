// Method group of the narrative methods: objectives, threads, agent runs, events. Each method
// reads its params, does its database work in one closure on the database thread, and answers
// a JSON object. Agent runs also open and complete their execution trace through the recorder;
// that step is advisory and never changes an answer.
#pragma once

#include <memory>

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

class AsyncDb;
class TraceRecorder;

class ZevirodevMethods {
 public:
  // `recorder` may be null: the agent run methods then skip their trace step.
  ZevirodevMethods(std::shared_ptr<AsyncDb> db, std::shared_ptr<TraceRecorder> recorder);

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

 private:
  std::shared_ptr<AsyncDb> db_;
  std::shared_ptr<TraceRecorder> recorder_;
};

}  // namespace zv
