// Human-readable log lines on standard error: "<UTC time> <LEVEL> <target>: <message>".
// Nothing is written until init_logging() has installed the filter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
inline void debug(std::string_view target, std::string_view message) {
  log(Level::Debug, target, message);
}

// Which levels get through for which targets. Text form: comma-separated directives, each
// LEVEL, TARGET or TARGET=LEVEL, with levels off/error/warn/info/debug/trace in any case.
class Filter {
 public:
  // Every directive must be valid; nullopt otherwise (or when the text holds none).
  static std::optional<Filter> parse_strict(std::string_view text);
  // Invalid directives are dropped.
  static Filter parse_lenient(std::string_view text);

  bool enabled(Level level, std::string_view target) const;

 private:
  // Most verbose level let through: 0 = off, else a Level value.
  int default_max_ = static_cast<int>(Level::Error);
  std::vector<std::pair<std::string, int>> targets_;
};

// Installs the process-wide logger: the OSTREL_LOG filter when it is set, non-empty and valid,
// else `level_text` read leniently; colours unless NO_COLOR is set and non-empty.
void init_logging(std::string_view level_text);

// The formatted line (with its "\n") that log() would write for an event at this instant.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool colour);

// Writes a plain line (a "\n" is added) to standard error in one write(2), under the same lock as
// log lines, so it never interleaves with them. Written whether or not logging is installed.
void write_stderr_line(std::string_view text);

}  // namespace zv::logging
