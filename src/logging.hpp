// Human-readable log lines on standard error: "<UTC time> <LEVEL> <target>: <message>".
#pragma once

#include <string_view>

namespace zv::logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Writes one line when the installed filter lets `level` through for `target`.
void log(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) {
  log(Level::Error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
  log(Level::Warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
  log(Level::Info, target, message);
}

}  // namespace zv::logging
