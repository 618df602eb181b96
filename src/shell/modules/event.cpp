/*
 * Checks the page's event calls and passes them to the listener table and the emitter of the
 * application core. handle() admits only the known command names, then run_event_call() validates
 * the arguments and acts, and its Result becomes the one answer to the call. Validation comes
 * before any change, so a call with a bad argument neither adds a listener nor emits.
 */
#include "shell/modules/event.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/access_table.hpp"
#include "shell/app_core.hpp"

namespace zeva::shell {
namespace {

Result<std::string> event_arg(const ArgReader& a) {
  std::string ev = TRY(a.text("event"));
  if (!valid_event_name(ev))
    return fail(fmt::format("invalid event name `{}`: only letters, digits, `-`, `/`, `:` and `_` are allowed", ev));
  return ev;
}

// The payload is optional: a missing one, or a body that is not an object, is sent as null.
Result<Json> payload_arg(const ModuleCall& call) {
  if (call.body.is_bytes || !call.body.json.is_object()) return Json(nullptr);
  auto it = call.body.json.find("payload");
  return it == call.body.json.end() ? Json(nullptr) : *it;
}

// Keeps a page from imitating events that the program emits itself. Only the two emit commands
// check this; listening to such events stays allowed.
Result<void> not_reserved(const std::string& ev) {
  const auto& names = config::program_event_names();
  if (std::find(names.begin(), names.end(), ev) != names.end())
    return fail(fmt::format("event `{}` is emitted only by the program", ev));
  return {};
}

Result<Json> run_event_call(ModuleCall& call) {
  ArgReader a(call.key, call.body);
  AppCore& core = *call.app.core();
  if (call.command == "listen") {
    std::string ev = TRY(event_arg(a));
    uint32_t handler = TRY(a.u32("handler"));
    core.listeners.add(call.caller.webview, ev, handler);
    // The page's handler number doubles as the event id: listen with handler 12 answers 12, and
    // unlisten takes 12 as eventId.
    return Json(handler);
  }
  if (call.command == "unlisten") {
    std::string ev = TRY(event_arg(a));
    uint32_t id = TRY(a.u32("eventId"));
    core.listeners.remove(call.caller.webview, ev, id);
    return Json(nullptr);
  }
  if (call.command == "emit") {
    std::string ev = TRY(event_arg(a));
    TRY_VOID(not_reserved(ev));
    Json payload = TRY(payload_arg(call));
    // A null target marks an emit without an addressee; emit_to passes the target's name instead.
    core.emit_event(ev, payload, nullptr);
    return Json(nullptr);
  }
  // emit_to
  std::string target = TRY(a.text("target"));
  std::string ev = TRY(event_arg(a));
  TRY_VOID(not_reserved(ev));
  Json payload = TRY(payload_arg(call));
  core.emit_event(ev, payload, &target);
  return Json(nullptr);
}

}  // namespace

// The ranges are spelled out so that the result does not depend on the locale. "files/changed:1"
// passes; "a b", "a.b" and the empty name do not.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

bool EventModule::handle(ModuleCall& call) {
  static const char* const kCommands[] = {"listen", "unlisten", "emit", "emit_to"};
  // A new command needs an entry here and its own branch in run_event_call(), where whatever is
  // left after the other branches is handled as emit_to.
  if (std::find(std::begin(kCommands), std::end(kCommands), call.command) == std::end(kCommands)) return false;
  auto r = run_event_call(call);
  call.responder.answer(r ? IpcAnswer::ok(std::move(r).value()) : IpcAnswer::err(std::move(r).error()));
  return true;
}

}  // namespace zeva::shell
