#include "rpc/methods/timeline_methods.hpp"

namespace zv {

namespace {
Result<Json> not_implemented() { return fail(ZevirodevError::InvalidOperation("not implemented")); }
}  // namespace

Result<Json> TimelineMethods::get_snapshot(Json) const { return not_implemented(); }
Result<Json> TimelineMethods::get_timeline(Json) const { return not_implemented(); }
Result<Json> TimelineMethods::diff_snapshots(Json) const { return not_implemented(); }
Result<Json> TimelineMethods::restore_snapshot(Json) const { return not_implemented(); }
Result<Json> TimelineMethods::get_file_at_snapshot(Json) const { return not_implemented(); }

}  // namespace zv
