// The events of PTY sessions, carried from the reader threads to the front end on one bounded
// channel, and the notification each one becomes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "json/json.hpp"
#include "util/bounded_channel.hpp"

namespace zv {

struct PtyStarted {
  std::string session_id;
  std::uint32_t pid = 0;
};
struct PtyData {
  std::string session_id;
  std::string data;
};
struct PtyExit {
  std::string session_id;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
};
struct PtyError {
  std::string session_id;
  std::string error;
};

using PtyEvent = std::variant<PtyStarted, PtyData, PtyExit, PtyError>;
using PtyEventChannel = BoundedChannel<PtyEvent>;

inline constexpr std::size_t kPtyEventCapacity = 1000;

// "execution.started", "execution.pty_data", "execution.exit" or "execution.error".
const char* notification_method(const PtyEvent& event);

// The notification params; a Json object, so the keys come out sorted.
Json notification_params(const PtyEvent& event);

}  // namespace zv
