#include "rpc/methods/fs_methods.hpp"

namespace zv {

namespace {
Result<Json> not_implemented() { return fail(ZevirodevError::InvalidOperation("not implemented")); }
}  // namespace

Result<Json> FsMethods::read(Json) const { return not_implemented(); }
Result<Json> FsMethods::write(Json) const { return not_implemented(); }
Result<Json> FsMethods::apply_patch(Json) const { return not_implemented(); }
Result<Json> FsMethods::mkdir(Json) const { return not_implemented(); }
Result<Json> FsMethods::remove(Json) const { return not_implemented(); }
Result<Json> FsMethods::exists(Json) const { return not_implemented(); }
Result<Json> FsMethods::list_dir(Json) const { return not_implemented(); }

}  // namespace zv
