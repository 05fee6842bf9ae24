#include "logging.hpp"

namespace zv::logging {

// Replaced by the real logger (filter, format, colours) of the engine core.
void log(Level, std::string_view, std::string_view) {}

}  // namespace zv::logging
