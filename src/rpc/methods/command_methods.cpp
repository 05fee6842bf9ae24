/*
 * Runs commands and steers PTY sessions on behalf of RPC callers. A method reads its params into a
 * record from command_params, whose RecordInfo names the members, then calls the executor and
 * shapes the answer as a JSON object. ZV_TRY returns the first failure at once, so params that
 * cannot be read never reach the executor. Listing sessions differs: it ignores its params and
 * asks the PTY manager instead.
 */
#include "rpc/methods/command_methods.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "execution/command_executor.hpp"
#include "json/messages.hpp"
#include "json/record.hpp"
#include "pty/pty_manager.hpp"
#include "storage/zevirodev_records.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace command_params {

struct Execute {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::map<std::string, std::string>> env;
  // Sixteen bits wide, so 65535 is the largest value either side can hold.
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::optional<bool> is_mutating;  // absent: true; null is refused before reading
  ExecutionContext context;
};

struct Write {
  std::string session_id;
  std::string data;
};

struct Resize {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct Signal {
  std::string session_id;
  std::string signal;
};

struct Close {
  std::string session_id;
};

}  // namespace command_params

// The specialization has to stand in zv, the namespace of the RecordInfo template, so
// command_params is closed before it.
template <>
struct RecordInfo<command_params::Execute> {
  using P = command_params::Execute;
  static constexpr std::string_view name = "Params";
  // The order here also sets the positions of the array form. Moving is_mutating, or adding a
  // field before it, means changing kIsMutatingPosition as well.
  static constexpr auto fields = std::tuple{
      field<&P::command>("command"), field<&P::cwd>("cwd"),   field<&P::env>("env"),
      field<&P::cols>("cols"),       field<&P::rows>("rows"), field<&P::is_mutating>("is_mutating"),
      field<&P::context>("context"),
  };
};

template <>
struct RecordInfo<command_params::Write> {
  using P = command_params::Write;
  static constexpr std::string_view name = "Params";
  static constexpr auto fields =
      std::tuple{field<&P::session_id>("session_id"), field<&P::data>("data")};
};

template <>
struct RecordInfo<command_params::Resize> {
  using P = command_params::Resize;
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{field<&P::session_id>("session_id"),
                                            field<&P::cols>("cols"), field<&P::rows>("rows")};
};

template <>
struct RecordInfo<command_params::Signal> {
  using P = command_params::Signal;
  static constexpr std::string_view name = "Params";
  static constexpr auto fields =
      std::tuple{field<&P::session_id>("session_id"), field<&P::signal>("signal")};
};

template <>
struct RecordInfo<command_params::Close> {
  using P = command_params::Close;
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{field<&P::session_id>("session_id")};
};

namespace {

// Zero-based place of is_mutating among the fields of Execute: command 0, cwd 1, env 2, cols 3,
// rows 4, is_mutating 5.
constexpr std::size_t kIsMutatingPosition = 5;

// `is_mutating` defaults to true when left out, but an explicit null is a type error (the record
// reader would read null as absent).
VoidResult refuse_null_is_mutating(const Json& params) {
  // Stays null when the member is left out or the array is too short, and then there is nothing to
  // refuse.
  const Json* value = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("is_mutating"); it != params.end()) value = &*it;
  } else if (params.is_array() && params.size() > kIsMutatingPosition) {
    // An array of six elements is the shortest that has an index 5, hence the strict comparison
    // with the size.
    value = &params[kIsMutatingPosition];
  }
  if (value != nullptr && value->is_null()) {
    return fail(ZevirodevError::Json(JsonError::plain(invalid_type_found(*value, "a boolean"))));
  }
  return {};
}

Json success() { return Json{{"success", true}}; }

// A session without a pid keeps the key and shows null, so the object has the same six members for
// every session.
Json session_json(const SessionInfo& s) {
  // A workspace path need not be UTF-8, while JSON text must be.
  return Json{{"cols", s.cols}, {"cwd", lossy_utf8(s.cwd)},
              {"id", s.id},     {"pid", s.pid ? Json(*s.pid) : Json(nullptr)},
              {"rows", s.rows}, {"shell", s.shell}};
}

}  // namespace

// Ownership is shared, so the executor and the PTY manager live at least as long as this group.
CommandMethods::CommandMethods(std::shared_ptr<CommandExecutor> executor,
                               std::shared_ptr<PtyManager> pty_manager)
    : executor_(std::move(executor)), pty_manager_(std::move(pty_manager)) {}

Result<Json> CommandMethods::execute(Json params) const {
  // The record is read first, so its errors are the ones reported when both checks would fail. The
  // null check then needs the raw params, because in the finished record a null and a missing
  // is_mutating look the same.
  auto p = ZV_TRY(read_record<command_params::Execute>(params));
  ZV_TRY(refuse_null_is_mutating(params));

  ExecuteRequest request = ExecuteRequest::make(std::move(p.command));
  request.cwd = std::move(p.cwd);
  if (p.env) request = std::move(request).with_env(std::move(*p.env));
  // A size is taken only as a whole: one side alone is ignored.
  if (p.cols && p.rows) {
    // With cols 120 and no rows, neither is set, and the request keeps what ExecuteRequest::make
    // gave it.
    request.cols = p.cols;
    request.rows = p.rows;
  }
  // Only a missing member can be empty here, since a null was refused above, so the default cannot
  // hide a bad value.
  request.is_mutating = p.is_mutating.value_or(true);

  ExecuteResult result = ZV_TRY(executor_->execute(request, p.context));
  return Json{
      {"execution_id", result.execution_id},
      {"pid", result.pid},
      {"session_id", result.session_id},
      {"snapshot_before", result.snapshot_before ? Json(*result.snapshot_before) : Json(nullptr)}};
}

// The data goes to the session as the text that was read, with no decoding step, and the answer
// does not say how much was written.
Result<Json> CommandMethods::pty_write(Json params) const {
  auto p = ZV_TRY(read_record<command_params::Write>(params));
  ZV_TRY(executor_->write(p.session_id, p.data));
  return success();
}

Result<Json> CommandMethods::pty_resize(Json params) const {
  auto p = ZV_TRY(read_record<command_params::Resize>(params));
  ZV_TRY(executor_->resize(p.session_id, p.cols, p.rows));
  // The size in the answer is the requested one, not one read back from the session.
  return Json{{"cols", p.cols}, {"rows", p.rows}, {"success", true}};
}

Result<Json> CommandMethods::pty_signal(Json params) const {
  auto p = ZV_TRY(read_record<command_params::Signal>(params));
  // The word is checked before the session is looked at.
  std::optional<ControlSignal> signal = parse_control_signal(p.signal);
  // An unknown word ends the call here with the word repeated in the message, and the executor is
  // not called.
  if (!signal) return fail(ZevirodevError::InvalidOperation("Unknown signal: " + p.signal));
  ZV_TRY(executor_->send_signal(p.session_id, *signal));
  return Json{{"signal", p.signal}, {"success", true}};
}

Result<Json> CommandMethods::pty_close(Json params) const {
  auto p = ZV_TRY(read_record<command_params::Close>(params));
  ZV_TRY(executor_->close(p.session_id));
  return success();
}

Result<Json> CommandMethods::list_sessions(Json) const {
  Json sessions = Json::array();
  for (const SessionInfo& info : pty_manager_->list_sessions()) {
    sessions.push_back(session_json(info));
  }
  // The count is taken from the finished array, so it matches the listed sessions.
  return Json{{"count", sessions.size()}, {"sessions", sessions}};
}

}  // namespace zv
