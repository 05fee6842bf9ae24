/*
 * Builds a new event in memory with its links and metadata absent; nothing is stored here.
 */
#include "storage/event_records.hpp"

#include "util/uuid.hpp"

namespace zv {

ZevirodevEvent ZevirodevEvent::make(std::string event_type) {
  ZevirodevEvent event;
  event.id = new_uuid_v4();
  event.event_type = std::move(event_type);
  event.created_at = utc_now();
  return event;
}

}  // namespace zv
