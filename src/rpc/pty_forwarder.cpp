/*
 * Pumps one channel into the other, building one notification per event in the order received.
 */
#include "rpc/pty_forwarder.hpp"

namespace zv {

void forward_pty_events(std::shared_ptr<PtyEventChannel> events,
                        std::shared_ptr<NotificationChannel> notifications) {
  while (auto event = events->receive()) {
    auto notification =
        JsonRpcNotification::create(notification_method(*event), notification_params(*event));
    // An event whose send fails is dropped, not put back.
    if (!notifications->send(std::move(notification))) return;
  }
}

}  // namespace zv
