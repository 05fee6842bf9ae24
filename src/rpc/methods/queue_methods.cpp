#include "rpc/methods/queue_methods.hpp"

namespace zv {

namespace {
Result<Json> not_implemented() { return fail(ZevirodevError::InvalidOperation("not implemented")); }
}  // namespace

Result<Json> QueueMethods::get_status(Json) const { return not_implemented(); }
Result<Json> QueueMethods::cancel_task(Json) const { return not_implemented(); }
Result<Json> QueueMethods::force_release(Json) const { return not_implemented(); }

}  // namespace zv
