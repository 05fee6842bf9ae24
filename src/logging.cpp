/*
 * Filters log events, formats them and writes them to file descriptor 2. init_logging builds an
 * Installed object and publishes it through an atomic pointer; log() loads that pointer without a
 * lock, asks the Filter, and only then formats the line. Log lines and plain lines both end in
 * write_whole, whose mutex keeps them apart. Events logged before init_logging are dropped, while
 * write_stderr_line works at any time.
 */
#include "logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace zv::logging {

namespace {

// "off" yields 0, one below Level::Error, so no level passes it. Callers must test the optional
// itself, since 0 is a valid answer and nullopt means the word is not a level.
std::optional<int> level_word(std::string_view word) {
  std::string lower(word);
  // The parameter is unsigned char because std::tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return 0;
  if (lower == "error") return static_cast<int>(Level::Error);
  if (lower == "warn") return static_cast<int>(Level::Warn);
  if (lower == "info") return static_cast<int>(Level::Info);
  if (lower == "debug") return static_cast<int>(Level::Debug);
  if (lower == "trace") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

// The result is a view into the same bytes, so it lives only as long as the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A target directive covers the target itself and its "::" sub-targets.
bool covers(std::string_view directive, std::string_view target) {
  // The directive "db" covers "db" and "db::pool" but not "dbx", which shares only the prefix.
  if (!target.starts_with(directive)) return false;
  if (target.size() == directive.size()) return true;
  return target.substr(directive.size()).starts_with("::");
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

// ANSI colour sequences; format_line appends the reset after the level name.
const char* level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

std::string utc_timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Taken from the same `now` as the seconds, so both parts describe one instant.
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1'000'000;
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r fills the local tm, whereas gmtime would share a static buffer between logging
  // threads.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::mutex& stderr_mutex() {
  // Built on first use, so it is ready even for a line written during static initialisation.
  static std::mutex mutex;
  return mutex;
}

void write_whole(std::string_view bytes) {
  // Held across the whole loop, because a line may need several writes and another thread's output
  // must not land between them.
  std::lock_guard lock(stderr_mutex());
  while (!bytes.empty()) {
    ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // stderr unwritable: the line is lost, nothing else to do
    }
    // write() may accept only part of the line; the next turn sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Not modified once published, which is what lets log() read it from many threads without a lock.
struct Installed {
  Filter filter;
  bool colour = true;
};

// Set once by init_logging and never freed: log() may run on any thread until _exit.
std::atomic<const Installed*> g_installed{nullptr};

// One directive; false when it is not valid.
bool parse_directive(std::string_view text, int& default_max,
                     std::vector<std::pair<std::string, int>>& targets) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    // A bare level word sets the default, the last one winning. Any other bare word is taken as a
    // target let through up to Trace, so only a directive with "=" can be invalid.
    if (auto level = level_word(text)) {
      default_max = *level;
    } else {
      targets.emplace_back(std::string(text), static_cast<int>(Level::Trace));
    }
    return true;
  }
  // Both sides are trimmed, so "db = debug" is accepted, while "=debug" and "db=" are refused.
  // Failure returns before either output is touched.
  auto target = trim(text.substr(0, eq));
  auto level_text = trim(text.substr(eq + 1));
  if (target.empty() || level_text.empty()) return false;
  auto level = level_word(level_text);
  if (!level) return false;
  targets.emplace_back(std::string(target), *level);
  return true;
}

}  // namespace

std::optional<Filter> Filter::parse_strict(std::string_view text) {
  Filter filter;
  bool any = false;
  std::size_t start = 0;
  // After a trailing comma start equals text.size(); substr still allows that and gives an empty
  // piece, which is skipped.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto piece =
        trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!piece.empty()) {
      if (!parse_directive(piece, filter.default_max_, filter.targets_)) return std::nullopt;
      any = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Text made up only of commas and blanks counts as no filter, so init_logging falls back to its
  // argument.
  if (!any) return std::nullopt;
  return filter;
}

Filter Filter::parse_lenient(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto piece =
        trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    // The result is ignored on purpose: a bad directive changes nothing and the rest still apply.
    // With no usable directive the default stays at Error.
    if (!piece.empty()) parse_directive(piece, filter.default_max_, filter.targets_);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  int max = default_max_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [name, level_max] : targets_) {
    // The longest covering name wins, and ">=" lets the later of two equal names win. With
    // "info,db=off,db::pool=trace", target "db::pool::x" gets trace, "db" gets nothing and others
    // get info.
    if (covers(name, target) && (!matched || name.size() >= best)) {
      matched = true;
      best = name.size();
      max = level_max;
    }
  }
  return static_cast<int>(level) <= max;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool colour) {
  // The level is right-aligned to five characters, so " INFO" and "ERROR" line up.
  if (!colour) {
    return fmt::format("{} {:>5} {}: {}\n", utc_timestamp(), level_name(level), target, message);
  }
  return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", utc_timestamp(),
                     level_colour(level), level_name(level), target, message);
}

void log(Level level, std::string_view target, std::string_view message) {
  // Acquire pairs with the exchange in init_logging, so a thread that sees the pointer also sees
  // the finished filter.
  const Installed* installed = g_installed.load(std::memory_order_acquire);
  if (installed == nullptr || !installed->filter.enabled(level, target)) return;
  write_whole(format_line(level, target, message, installed->colour));
}

void init_logging(std::string_view level_text) {
  auto* installed = new Installed();
  std::optional<Filter> from_env;
  if (const char* env = std::getenv("OSTREL_LOG"); env != nullptr && *env != '\0') {
    // Strict parsing makes the variable all or nothing: one invalid directive discards it whole
    // and level_text is used instead.
    from_env = Filter::parse_strict(env);
  }
  installed->filter = from_env ? *from_env : Filter::parse_lenient(level_text);
  const char* no_colour = std::getenv("NO_COLOR");
  installed->colour = no_colour == nullptr || *no_colour == '\0';
  // Publishing comes last, after filter and colour are set, because other threads may use the
  // object at once.
  const Installed* previous = g_installed.exchange(installed, std::memory_order_acq_rel);
  if (previous != nullptr) {
    // Another thread may still be reading the previous logger: keep it alive (and reachable).
    static std::mutex retired_mutex;
    // Gains one entry for each repeated init_logging call; the mutex covers calls made at the same
    // time.
    static std::vector<const Installed*> retired;
    std::lock_guard lock(retired_mutex);
    retired.push_back(previous);
  }
}

void write_stderr_line(std::string_view text) {
  std::string line(text);
  // Joined to the text before writing, so both go out under a single hold of the lock.
  line.push_back('\n');
  write_whole(line);
}

}  // namespace zv::logging
