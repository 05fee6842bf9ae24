/*
 * Maps each session event to the method name and JSON params of its notification. Both public
 * functions visit the variant with a set of overloads, so an alternative added to it does not
 * compile until both visitors handle it.
 */
#include "pty/pty_event.hpp"

namespace zv {
namespace {

// An absent value becomes an explicit null, so the key is present in the params either way.
Json optional_int(const std::optional<std::int32_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The results are string literals, so the pointer stays valid after the event is gone.
struct MethodOf {
  const char* operator()(const PtyStarted&) const { return "execution.started"; }
  const char* operator()(const PtyData&) const { return "execution.pty_data"; }
  const char* operator()(const PtyExit&) const { return "execution.exit"; }
  const char* operator()(const PtyError&) const { return "execution.error"; }
};

struct ParamsOf {
  Json operator()(const PtyStarted& e) const {
    return Json{{"pid", e.pid}, {"session_id", e.session_id}};
  }
  Json operator()(const PtyData& e) const {
    return Json{{"data", e.data}, {"session_id", e.session_id}};
  }
  Json operator()(const PtyExit& e) const {
    return Json{{"exit_code", optional_int(e.exit_code)},
                {"session_id", e.session_id},
                {"signal", optional_int(e.signal)}};
  }
  Json operator()(const PtyError& e) const {
    return Json{{"error", e.error}, {"session_id", e.session_id}};
  }
};

}  // namespace

const char* notification_method(const PtyEvent& event) { return std::visit(MethodOf{}, event); }

Json notification_params(const PtyEvent& event) { return std::visit(ParamsOf{}, event); }

}  // namespace zv
