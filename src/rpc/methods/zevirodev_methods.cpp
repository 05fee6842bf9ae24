#include "rpc/methods/zevirodev_methods.hpp"

namespace zv {

namespace {
Result<Json> not_implemented() { return fail(ZevirodevError::InvalidOperation("not implemented")); }
}  // namespace

Result<Json> ZevirodevMethods::create_objective(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::get_objective(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::list_objectives(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::create_thread(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::list_threads(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::create_agent_run(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::complete_agent_run(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::list_agent_runs(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::record_zevirodev_event(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::list_zevirodev_events(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::get_zevirodev_graph(Json) const { return not_implemented(); }
Result<Json> ZevirodevMethods::get_mutation_window_details(Json) const { return not_implemented(); }

}  // namespace zv
