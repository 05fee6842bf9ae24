#include "rpc/methods/command_methods.hpp"

namespace zv {

namespace {
Result<Json> not_implemented() { return fail(ZevirodevError::InvalidOperation("not implemented")); }
}  // namespace

Result<Json> CommandMethods::execute(Json) const { return not_implemented(); }
Result<Json> CommandMethods::pty_write(Json) const { return not_implemented(); }
Result<Json> CommandMethods::pty_resize(Json) const { return not_implemented(); }
Result<Json> CommandMethods::pty_signal(Json) const { return not_implemented(); }
Result<Json> CommandMethods::pty_close(Json) const { return not_implemented(); }
Result<Json> CommandMethods::list_sessions(Json) const { return not_implemented(); }

}  // namespace zv
