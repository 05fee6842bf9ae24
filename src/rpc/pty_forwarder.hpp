// Turns the events of PTY sessions into execution.* notifications for the notification channel.
#pragma once

#include <memory>

#include "pty/pty_event.hpp"
#include "rpc/server.hpp"

namespace zv {

// Runs until the event channel is closed and drained, or until a send finds the notification
// channel closed. Holds only the two channels, never a service.
void forward_pty_events(std::shared_ptr<PtyEventChannel> events,
                        std::shared_ptr<NotificationChannel> notifications);

}  // namespace zv
