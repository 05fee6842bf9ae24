// The first session of the README, run as it stands: every request line of its marked blocks is
// sent to a fresh engine on an empty workspace, and every answer and notification is compared
// with the line the README shows, so the example cannot fall behind the engine.
//
// The README's lines use placeholders for what differs from run to run. `<time>` is any time and
// `<output>` any terminal output; `<workspace>` is the workspace folder. Every other `<name>` is
// a UUID (a name ending in `_id`), a tree hash (ending in `hash`) or a process id (`pid`): its
// first appearance in an answer takes the engine's value, and every later one, in a request or in
// an answer, stands for that same value.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBlockStart = "```text first-session";
constexpr std::string_view kBlockEnd = "```";
constexpr std::string_view kRequestMark = "--> ";
constexpr std::string_view kAnswerMark = "<-- ";
constexpr std::string_view kNotificationStart = R"({"jsonrpc":"2.0","method":)";

// One request line with the answer and the notifications the README shows after it.
struct Step {
  std::string request;
  std::string response;
  std::vector<std::string> notifications;
};

// The steps of every marked block, in README order; a line of another form fails the test.
std::vector<Step> read_session(const fs::path& readme) {
  std::ifstream in(readme);
  EXPECT_TRUE(in) << "cannot read " << readme;
  std::vector<Step> steps;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line == kBlockStart;
      continue;
    }
    if (line == kBlockEnd) {
      inside = false;
    } else if (line.starts_with(kRequestMark)) {
      steps.push_back(Step{line.substr(kRequestMark.size()), "", {}});
    } else if (line.starts_with(kAnswerMark) && !steps.empty()) {
      std::string answer = line.substr(kAnswerMark.size());
      if (answer.starts_with(kNotificationStart)) {
        steps.back().notifications.push_back(std::move(answer));
      } else {
        EXPECT_TRUE(steps.back().response.empty()) << "a second answer: " << line;
        steps.back().response = std::move(answer);
      }
    } else {
      ADD_FAILURE() << "a session line that is neither request nor answer: " << line;
    }
  }
  EXPECT_FALSE(inside) << "a session block is not closed";
  return steps;
}

// What a placeholder stands for: the characters it may take and the form the taken text must
// have. Only captured kinds are remembered for later lines.
struct Kind {
  std::string_view chars;  // empty: a JSON string body, up to the closing quote
  std::regex form;
  bool captured = true;
};

std::optional<Kind> kind_of(std::string_view name) {
  if (name == "time") {
    return Kind{"0123456789-T:.+",
                std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)"),
                false};
  }
  if (name == "output") return Kind{"", std::regex(".*"), false};
  if (name == "pid") return Kind{"0123456789", std::regex("[1-9][0-9]*")};
  if (name.ends_with("_id")) {
    return Kind{"0123456789abcdef-",
                std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")};
  }
  if (name.ends_with("hash")) return Kind{"0123456789abcdef", std::regex("[0-9a-f]{40}")};
  return std::nullopt;
}

// The length of the JSON string body at the start of `text` (up to its unescaped quote).
std::size_t string_body_length(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return std::min(i, text.size());
}

class Placeholders {
 public:
  explicit Placeholders(std::map<std::string, std::string> known) : values_(std::move(known)) {}

  // The request with every placeholder replaced by its value; a placeholder with no value yet
  // fails the test.
  std::string fill(const std::string& request) const {
    std::string out;
    std::size_t at = 0;
    for (auto [start, end, name] : placeholders_in(request)) {
      out.append(request, at, start - at);
      if (auto it = values_.find(name); it != values_.end()) {
        out += it->second;
      } else {
        ADD_FAILURE() << "<" << name << "> is used before an answer gave it: " << request;
      }
      at = end;
    }
    return out + request.substr(at);
  }

  // Whether `line` is what `pattern` shows; on success the values it took are kept. The failure
  // names the column where the two part.
  std::optional<std::string> mismatch(const std::string& pattern, std::string_view line) {
    std::map<std::string, std::string> values = values_;
    std::size_t pos = 0;
    std::size_t at = 0;
    // Advances over the literal, or up to the first character that differs from it.
    auto take_literal = [&](std::string_view literal) {
      const std::string_view rest = line.substr(pos);
      const auto [differs, _] =
          std::mismatch(rest.begin(), rest.end(), literal.begin(), literal.end());
      const auto same = static_cast<std::size_t>(differs - rest.begin());
      pos += same;
      return same == literal.size();
    };
    auto parted = [&](std::string_view what) {
      return std::optional<std::string>(std::string(what) + " at column " +
                                        std::to_string(pos + 1) + " of the engine's line");
    };
    for (auto [start, end, name] : placeholders_in(pattern)) {
      if (!take_literal(std::string_view(pattern).substr(at, start - at))) return parted("text");
      at = end;
      if (auto it = values.find(name); it != values.end()) {
        if (!take_literal(it->second)) return parted("<" + name + "> (" + it->second + ")");
        continue;
      }
      const std::optional<Kind> kind = kind_of(name);
      if (!kind) return "<" + name + "> is no known placeholder";
      const std::string_view rest = line.substr(pos);
      const std::size_t length = kind->chars.empty()
                                     ? string_body_length(rest)
                                     : std::min(rest.find_first_not_of(kind->chars), rest.size());
      const std::string value(rest.substr(0, length));
      if (!std::regex_match(value, kind->form)) return parted("<" + name + "> (" + value + ")");
      if (kind->captured) values[name] = value;
      pos += length;
    }
    if (!take_literal(std::string_view(pattern).substr(at)) || pos != line.size()) {
      return parted("text");
    }
    values_ = std::move(values);
    return std::nullopt;
  }

 private:
  struct Found {
    std::size_t start;
    std::size_t end;
    std::string name;
  };

  static std::vector<Found> placeholders_in(const std::string& text) {
    static const std::regex placeholder("<([a-z_]+)>");
    std::vector<Found> found;
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), last; it != last; ++it) {
      const auto start = static_cast<std::size_t>(it->position(0));
      found.push_back(Found{start, start + it->length(0), (*it)[1].str()});
    }
    return found;
  }

  std::map<std::string, std::string> values_;
};

bool is_notification(const std::string& line) {
  const Json message = Json::parse(line, nullptr, false);
  return message.is_object() && message.contains("method");
}

TEST(ReadmeSession, EveryAnswerIsTheOneTheReadmeShows) {
  const std::vector<Step> steps = read_session(fs::path(ZV_SOURCE_DIR) / "README.md");
  ASSERT_FALSE(steps.empty()) << "no session block in the README";

  TempDir workspace;
  TempDir home;  // the shell's start-up files stay out of it
  EngineOptions options;
  options.args = {"--workspace", workspace.path().string(), "--environment-id", "env-local"};
  options.cwd = workspace.path();
  options.env = {{"HOME", home.path().string()}, {"SHELL", "/bin/bash"}};
  EngineProcess engine(std::move(options));

  Placeholders values({{"workspace", workspace.path().string()}});
  std::vector<std::string> notifications;  // every one read so far, in arrival order
  // The next answer to a request; notifications read on the way are kept.
  auto next_response = [&]() -> std::optional<std::string> {
    while (auto line = engine.read_line()) {
      if (!is_notification(*line)) return line;
      notifications.push_back(std::move(*line));
    }
    return std::nullopt;
  };
  auto seen = [&](const std::string& pattern) {
    return std::any_of(notifications.begin(), notifications.end(), [&](const std::string& line) {
      return !values.mismatch(pattern, line).has_value();
    });
  };

  for (const Step& step : steps) {
    const std::string request = values.fill(step.request);
    engine.send(request);
    const std::optional<std::string> response = next_response();
    ASSERT_TRUE(response.has_value()) << "no answer to " << request;
    const auto parted = values.mismatch(step.response, *response);
    EXPECT_FALSE(parted.has_value())
        << *parted << "\nrequest: " << request << "\nREADME:  " << step.response
        << "\nengine:  " << *response;
    // Notifications come in their own time: wait for each one the README shows.
    for (const std::string& expected : step.notifications) {
      bool found = seen(expected);
      while (!found) {
        auto line = engine.read_line();
        if (!line) break;
        EXPECT_TRUE(is_notification(*line)) << "an answer nobody asked for: " << *line;
        notifications.push_back(std::move(*line));
        found = seen(expected);
      }
      std::string all;
      for (const auto& n : notifications) all += "\n  " + n;
      EXPECT_TRUE(found) << "README: " << expected << "\nnotifications:" << all;
    }
  }
  engine.close_stdin();
  EXPECT_TRUE(engine.wait_exit().ok()) << engine.stderr_text();
}

}  // namespace
}  // namespace zv::e2e
