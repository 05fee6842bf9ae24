#include "rpc/methods/trace_methods.hpp"

namespace zv {

namespace {
Result<Json> not_implemented() { return fail(ZevirodevError::InvalidOperation("not implemented")); }
}  // namespace

Result<Json> TraceMethods::ingest_trace(Json) const { return not_implemented(); }
Result<Json> TraceMethods::get_file_trace(Json) const { return not_implemented(); }
Result<Json> TraceMethods::get_thread_trace(Json) const { return not_implemented(); }
Result<Json> TraceMethods::get_recent_traces(Json) const { return not_implemented(); }
Result<Json> TraceMethods::get_execution_trace(Json) const { return not_implemented(); }
Result<Json> TraceMethods::get_pending_ingestions(Json) const { return not_implemented(); }

}  // namespace zv
