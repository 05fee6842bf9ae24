// What a method's masked repository failure displays, whatever the failure was.
#pragma once

#include <string>

namespace zv::testing_support {

inline const std::string kMasked =
    R"(AsyncDb error: Sqlite("Execute returned results - did you mean to call query?"))";

}  // namespace zv::testing_support
