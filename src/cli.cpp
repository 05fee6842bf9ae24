/*
 * Turns the command line into settings for the program, or into a text and an exit status. A table
 * of options drives both the parser and the help screen, so the two agree on names and value
 * kinds. The parser walks the words left to right, stops at the first problem or help request, and
 * otherwise hands back the filled settings. Parsing itself prints nothing; only the process entry
 * point writes the text and exits. Resolving the workspace to an absolute path comes next, since
 * building the configuration places a relative data directory under that resolved path.
 */
#include "cli.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace zv {

namespace {

// Decides how a value is checked and which fields it may reach. A Switch takes no value at all.
enum class ValueKind { Path, U64, U16, Text, Switch };

// One row of the option table. A new row also needs its own assignment in Parser::store, which
// picks the target field by long_name; a numeric or text option without one would be accepted and
// its value dropped.
struct OptionInfo {
  const char* long_name;
  char short_name;  // 0 when none
  const char* value_name;
  ValueKind kind;
  // Only printed in the help text. The parser does not apply it: an option that is not given keeps
  // the initial value in Args, so the two must be changed together.
  const char* default_text;  // nullptr when none
  const char* help;
};

// Declaration order is the help order.
constexpr OptionInfo kOptions[] = {
    {"workspace", 'w', "WORKSPACE", ValueKind::Path, ".", "Workspace root directory"},
    {"data-dir", 'd', "DATA_DIR", ValueKind::Path, nullptr,
     "Data directory for storage (relative to workspace or absolute)"},
    {"max-slot-ms", 0, "MAX_SLOT_MS", ValueKind::U64, "5000",
     "Maximum mutation slot hold time in milliseconds"},
    {"grace-period-ms", 0, "GRACE_PERIOD_MS", ValueKind::U64, "1000",
     "Grace period when queue is empty in milliseconds"},
    {"quiet-period-ms", 0, "QUIET_PERIOD_MS", ValueKind::U64, "750",
     "Quiet period for detecting task completion in milliseconds"},
    {"pty-cols", 0, "PTY_COLS", ValueKind::U16, "80", "Default PTY columns"},
    {"pty-rows", 0, "PTY_ROWS", ValueKind::U16, "30", "Default PTY rows"},
    {"shell", 0, "SHELL", ValueKind::Text, nullptr, "Default shell for PTY"},
    {"log-level", 0, "LOG_LEVEL", ValueKind::Text, "info",
     "Log level (trace, debug, info, warn, error)"},
    {"environment-id", 0, "ENVIRONMENT_ID", ValueKind::Text, nullptr,
     "Environment identifier (unique per environment)"},
    {"remote", 0, nullptr, ValueKind::Switch, nullptr,
     "Run as a remote environment (disables foreign key constraints)"},
};

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return "ostrel-zevirodev";
  return std::filesystem::path(argv[0]).filename().string();
}

std::string usage_line(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS] --environment-id <ENVIRONMENT_ID>", program);
}

// Options without a short name get four blanks, the width of "-w, ", so the long names line up in
// the help.
std::string option_label(const OptionInfo& option) {
  std::string label = option.short_name ? fmt::format("-{}, ", option.short_name) : "    ";
  label += fmt::format("--{}", option.long_name);
  if (option.value_name) label += fmt::format(" <{}>", option.value_name);
  return label;
}

// Decimal digits with one optional leading '+'; nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With max 65535 and value 6553, the digit 5 passes
    // because (65535 - 5) / 10 is 6553, while 6 fails because (65535 - 6) / 10 is 6552. The
    // subtraction needs max to be at least 9.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Holds the state of one pass over the words. The index i is passed by reference through the
// option methods, and each moves it past what it consumed; an empty optional means carry on, a
// CliExit ends the parse.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& argv)
      : argv_(argv), program_(program_name(argv)) {}

  CliOutcome run() {
    // Word 0 is the program name.
    std::size_t i = 1;
    bool options_ended = false;
    while (i < argv_.size()) {
      const std::string& arg = argv_[i];
      // There are no positional arguments, so a bare word is an error, and so is anything that
      // follows "--".
      if (options_ended || arg == "-" || !arg.starts_with("-")) {
        return error(fmt::format("unexpected argument '{}' found", arg));
      }
      if (arg == "--") {
        options_ended = true;
        ++i;
        continue;
      }
      std::optional<CliExit> stop =
          arg.starts_with("--") ? long_option(arg, i) : short_option(arg, i);
      if (stop) return *stop;
    }
    // Checked only after all words are read, so --help or --version works without the required
    // option. An error in an earlier word still wins over a later --help.
    if (!seen_.contains("environment-id")) {
      return error(
          "the following required arguments were not provided:\n  --environment-id "
          "<ENVIRONMENT_ID>");
    }
    return args_;
  }

 private:
  std::optional<CliExit> long_option(const std::string& arg, std::size_t& i) {
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first '=', so the value may contain more of them: --shell=a=b gives the value
    // "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    if (body == "help" || body == "version") {
      if (inline_value) return error(fmt::format("unexpected value for '--{}'", body));
      return body == "help" ? help() : version();
    }
    const OptionInfo* option = find_long(body);
    if (option == nullptr) return error(fmt::format("unexpected argument '--{}' found", body));
    ++i;
    return take(*option, std::move(inline_value), i);
  }

  std::optional<CliExit> short_option(const std::string& arg, std::size_t& i) {
    // Index 1 exists because run() has already turned away a lone "-".
    const char letter = arg[1];
    if (letter == 'h' && arg.size() == 2) return help();
    if (letter == 'V' && arg.size() == 2) return version();
    const OptionInfo* option = find_short(letter);
    if (option == nullptr) return error(fmt::format("unexpected argument '{}' found", arg));
    ++i;
    std::optional<std::string> inline_value;
    // The value may be attached, with or without '=': -w/tmp and -w=/tmp both give "/tmp". Only
    // one '=' is dropped.
    if (arg.size() > 2) {
      std::string_view rest = std::string_view(arg).substr(2);
      if (rest.starts_with("=")) rest.remove_prefix(1);
      inline_value = std::string(rest);
    }
    return take(*option, std::move(inline_value), i);
  }

  // Reads the value of `option` (inline, or argv_[i] which it then consumes) and stores it.
  std::optional<CliExit> take(const OptionInfo& option, std::optional<std::string> inline_value,
                              std::size_t& i) {
    const std::string label = option_label(option);
    // Keyed by the long name, so -w followed by --workspace counts as a repeat.
    if (!seen_.insert(option.long_name).second) {
      return error(fmt::format("the argument '{}' cannot be used multiple times", label));
    }
    if (option.kind == ValueKind::Switch) {
      if (inline_value) return error(fmt::format("unexpected value for '--{}'", option.long_name));
      args_.remote = true;
      return std::nullopt;
    }
    std::string value;
    if (inline_value) {
      value = std::move(*inline_value);
    } else {
      // Here i already points past the option. A next word that starts with '-' is taken as
      // another option, not as the value, so such a value must be given inline, as in --shell=-x.
      // A lone "-" is accepted.
      if (i >= argv_.size() || (argv_[i].starts_with("-") && argv_[i] != "-")) {
        return error(fmt::format("a value is required for '{}' but none was supplied", label));
      }
      value = argv_[i++];
    }
    return store(option, value, label);
  }

  // Checks the text against the option's kind and writes it to the matching field of args_. A
  // rejected value leaves the field untouched.
  std::optional<CliExit> store(const OptionInfo& option, const std::string& value,
                               const std::string& label) {
    const std::string_view name = option.long_name;
    auto invalid = [&](std::string_view why) {
      return error(fmt::format("invalid value '{}' for '{}': {}", value, label, why));
    };
    switch (option.kind) {
      case ValueKind::Path:
        if (value.empty()) return invalid("a path must not be empty");
        if (name == "workspace") {
          args_.workspace = value;
        } else {
          // Every Path option other than workspace lands here, so a third one would need its own
          // branch.
          args_.data_dir = std::filesystem::path(value);
        }
        return std::nullopt;
      case ValueKind::U64: {
        auto number = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
        if (!number) return invalid("expected an unsigned decimal integer");
        if (name == "max-slot-ms") args_.max_slot_ms = *number;
        if (name == "grace-period-ms") args_.grace_period_ms = *number;
        if (name == "quiet-period-ms") args_.quiet_period_ms = *number;
        return std::nullopt;
      }
      case ValueKind::U16: {
        auto number = parse_unsigned(value, std::numeric_limits<std::uint16_t>::max());
        if (!number) return invalid("expected an integer from 0 to 65535");
        // Cannot lose bits, as the parse above was capped at 65535.
        const auto small = static_cast<std::uint16_t>(*number);
        if (name == "pty-cols") args_.pty_cols = small;
        if (name == "pty-rows") args_.pty_rows = small;
        return std::nullopt;
      }
      case ValueKind::Text:
        if (name == "shell") args_.shell = value;
        if (name == "log-level") args_.log_level = value;
        if (name == "environment-id") args_.environment_id = value;
        return std::nullopt;
      // Not reached from take(), which handles switches before reading a value.
      case ValueKind::Switch:
        break;
    }
    return std::nullopt;
  }

  static const OptionInfo* find_long(std::string_view name) {
    for (const auto& option : kOptions) {
      if (name == option.long_name) return &option;
    }
    return nullptr;
  }
  static const OptionInfo* find_short(char letter) {
    for (const auto& option : kOptions) {
      if (option.short_name != 0 && option.short_name == letter) return &option;
    }
    return nullptr;
  }

  // Usage errors carry status 2 and go to the error text; help and version carry status 0 and go
  // to the output text.
  CliExit error(const std::string& message) const {
    return CliExit{2, "",
                   fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                               usage_line(program_))};
  }
  CliExit help() const { return CliExit{0, help_text(program_), ""}; }
  CliExit version() const { return CliExit{0, fmt::format("{} {}\n", kCommandName, kVersion), ""}; }

  // A reference, so the caller's vector must outlive the parser.
  const std::vector<std::string>& argv_;
  std::string program_;
  Args args_;
  // Long names met so far, used both to refuse repeats and to check for the required option.
  std::set<std::string> seen_;
};

// Loops because write may accept only part of the text, and retries when a signal interrupts it.
// Any other failure drops the rest silently.
void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string help_text(std::string_view program) {
  struct Row {
    std::string label;
    std::string help;
  };
  std::vector<Row> rows;
  for (const auto& option : kOptions) {
    std::string help = option.help;
    if (option.default_text) help += fmt::format(" [default: {}]", option.default_text);
    rows.push_back({option_label(option), help});
  }
  // These two are not in kOptions, as the parser handles them before its table lookup, so their
  // rows are added by hand.
  rows.push_back({"-h, --help", "Print help"});
  rows.push_back({"-V, --version", "Print version"});
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.label.size());
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kAboutText, usage_line(program));
  for (const auto& row : rows) {
    // The inner braces take the width argument, padding each label to the longest one so that the
    // help column lines up.
    out += fmt::format("  {:<{}}  {}\n", row.label, width, row.help);
  }
  return out;
}

CliOutcome parse_args(const std::vector<std::string>& argv) { return Parser(argv).run(); }

// Returns only when parsing succeeds; otherwise it prints the texts and ends the process.
Args Args::parse(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  CliOutcome outcome = parse_args(words);
  if (auto* args = std::get_if<Args>(&outcome)) return std::move(*args);
  const auto& exit = std::get<CliExit>(outcome);
  write_fd(1, exit.out);
  write_fd(2, exit.err);
  // Skips destructors of static objects and exit handlers, and need not flush stdio buffers, which
  // is why the texts go out through plain write calls.
  std::_Exit(exit.status);
}

// A relative path is joined to the current directory without being normalised or checked for
// existence: "." in /w gives "/w/.".
Result<std::filesystem::path> resolve_workspace(const std::filesystem::path& workspace) {
  if (workspace.is_absolute()) return workspace;
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the buffer was too small, so it is doubled and tried again; any other error
    // goes to the caller.
    if (errno != ERANGE) return fail(ZevirodevError::IoErrno(errno));
    buffer.resize(buffer.size() * 2);
  }
  // Cuts the buffer at the terminator; without this the path would carry the zero bytes that pad
  // it.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return std::filesystem::path(buffer) / workspace;
}

Config config_from_args(const Args& args, const std::filesystem::path& resolved_workspace) {
  // Supplies the starting values. The optional shell and data directory replace them only when
  // given, and remote is only ever switched on here.
  Config config = Config::with_workspace(resolved_workspace);
  config.max_slot_ms = args.max_slot_ms;
  config.grace_period_ms = args.grace_period_ms;
  config.quiet_period_ms = args.quiet_period_ms;
  config.pty_cols = args.pty_cols;
  config.pty_rows = args.pty_rows;
  config.log_level = args.log_level;
  config.environment_id = args.environment_id;
  // A relative directory hangs off the workspace, not the current directory: "data" with workspace
  // /w becomes /w/data. The flag records that the user named it.
  if (args.data_dir) {
    config.data_dir =
        args.data_dir->is_absolute() ? *args.data_dir : resolved_workspace / *args.data_dir;
    config.data_dir_named = true;
  }
  if (args.shell) config.shell = *args.shell;
  if (args.remote) config.remote = true;
  return config;
}

}  // namespace zv
